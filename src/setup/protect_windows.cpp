// The stored key through the Windows data protection service, for the current user only.
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include "os/win32.h"
#include "os/winhandle.h"
#include "setup/protect.h"

namespace trovane {

namespace {

// Never show a prompt: the program may run without anyone at the screen.
constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blobOf(std::string_view data) {
  return DATA_BLOB{.cbData = static_cast<DWORD>(data.size()),
                   .pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
}

// Copies a buffer that the service allocated and hands it back to the system in every case.
std::string takeBlob(DWORD length, BYTE* address) {
  win::LocalMemory<BYTE> owned(address);
  std::string out;
  if (owned && length) out.assign(reinterpret_cast<const char*>(owned.get()), length);
  return out;
}

}  // namespace

ErrorOr<std::string> protect(std::string_view data) {
  if (data.empty()) return std::string();
  DATA_BLOB in = blobOf(data), out{};
  if (!CryptProtectData(&in, L"trovane key", nullptr, nullptr, nullptr, kFlags, &out))
    return Fail(win::lastError("CryptProtectData"));
  return takeBlob(out.cbData, out.pbData);
}

ErrorOr<std::string> unprotect(std::string_view blob) {
  if (blob.empty()) return std::string();
  DATA_BLOB in = blobOf(blob), out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out))
    return Fail(win::lastError("CryptUnprotectData"));
  return takeBlob(out.cbData, out.pbData);
}

}  // namespace trovane
