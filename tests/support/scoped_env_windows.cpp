#include <windows.h>

#include "base/win32.h"
#include "scoped_env.h"

namespace trovane::testing {

void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(win::toWide(name).c_str(), value ? win::toWide(*value).c_str() : nullptr);
}

std::optional<std::string> envVar(const std::string& name) {
  std::wstring wname = win::toWide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::fromWide(value);
}

}  // namespace trovane::testing
