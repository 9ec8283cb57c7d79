/*
 * Converts between UTF-8 and wide strings around each Windows call.
 */
#include "os/env.h"
#include "os/win32.h"

namespace trovane {

std::string getEnv(std::string_view name) {
  std::wstring wname = win::toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The first call counts the terminating null, the second does not: 4 and 3 for "abc".
  value.resize(n);
  return win::fromWide(value);
}

std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(win::toWide(s));
}
std::string pathToUTF8(const std::filesystem::path& p) {
  return win::fromWide(p.native());
}

std::string selfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A count equal to the buffer size means a cut path, so the buffer doubles and the call
    // repeats.
    if (n < buf.size()) return win::fromWide(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace trovane
