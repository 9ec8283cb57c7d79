// The temporary folder of the tests on Windows; removed with everything in it.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/crypto.h"
#include "subprocess.h"

namespace trovane::testing {

TempDir::TempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW");
  std::filesystem::path base(std::wstring(buf, n));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p =
        base / (L"trovane-test-" + std::to_wstring(static_cast<uint32_t>(randomUint64())));
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectoryW");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace trovane::testing
