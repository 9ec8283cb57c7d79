// What the Windows installers share: the user's PATH, the Store package list and the system's
// own programs.
#include "setup/install_windows.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/win32.h"

namespace trovane {

namespace {

// Lets running programs (Explorer first of all) reread the environment.
void announceEnvironmentChange() {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

// One PATH entry in the form entries are compared in.
std::string normalisePathEntry(std::string_view entry) {
  std::wstring wide = win::toWide(entry);
  std::string text(entry);
  if (DWORD n = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0); n > 0) {
    std::wstring expanded(n, L'\0');
    DWORD got = ExpandEnvironmentStringsW(wide.c_str(), expanded.data(), n);
    if (got > 0 && got <= n) text = win::fromWide(std::wstring_view(expanded.data(), got - 1));
  }
  std::string_view s = trimSpace(text);
  while (s.ends_with('\\') || s.ends_with('/')) s.remove_suffix(1);
  return win::lowerCase(s);
}

}  // namespace

std::string systemProgram(std::string_view name) {
  return joinPath(win::systemFolder(), name);
}

bool pathHas(std::string_view list, std::string_view folder) {
  std::string want = normalisePathEntry(folder);
  for (std::string_view entry : splitOn(list, ';'))
    if (normalisePathEntry(entry) == want) return true;
  return false;
}

ErrorOr<bool> addToPathValue(HKEY root, std::string_view key, const std::string& folder) {
  win::RegKey env = TRY(win::openKey(root, key, KEY_QUERY_VALUE | KEY_SET_VALUE));
  std::string old;
  DWORD type = REG_NONE;
  if (auto value = win::readString(env.get(), "Path")) {
    old = std::move(value->text);
    type = value->type;
  } else if (!Is(value.error(), ErrNotExist())) {
    return Fail(value.error());
  }
  if (pathHas(old, folder)) return false;

  std::string updated = folder;
  if (!trimSpace(old).empty()) {
    std::string_view kept = old;
    while (kept.ends_with(';')) kept.remove_suffix(1);
    updated = fmt::format("{};{}", kept, folder);
  }
  // A REG_SZ value stays one; anything else, a new value included, may hold %VARIABLES%.
  TRY(win::writeString(env.get(), "Path", updated, type == REG_SZ ? REG_SZ : REG_EXPAND_SZ));
  return true;
}

Status addToUserPath(const std::string& folder) {
  if (TRY(addToPathValue(HKEY_CURRENT_USER, "Environment", folder))) announceEnvironmentChange();
  // Programs this one starts from now on find the new command at once.
  std::string own = getEnv("PATH");
  if (!pathHas(own, folder)) {
    std::string updated = own.empty() ? folder : own + ";" + folder;
    SetEnvironmentVariableW(L"PATH", win::toWide(updated).c_str());
  }
  return {};
}

std::vector<std::string> storePackages() {
  constexpr std::string_view kRepository =
      "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\"
      "AppModel\\Repository\\Packages";
  auto key = win::openKey(HKEY_CURRENT_USER, kRepository, KEY_ENUMERATE_SUB_KEYS);
  if (!key) return {};
  auto names = win::subkeyNames(key->get());
  if (!names) return {};
  return std::move(*names);
}

Status openShellAddress(const std::string& address) {
  return startForUser(
      Command{.program = joinPath(win::windowsFolder(), "explorer.exe"), .args = {address}});
}

}  // namespace trovane
