// The registry in UTF-8: opening keys, listing subkeys, reading and writing string values.
// Windows only. Functions take the root key so that tests can work under a scratch key.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/winhandle.h"

namespace trovane::win {

// Opens root\path; a missing key is ErrNotExist (wrapped).
ErrorOr<RegKey> openKey(HKEY root, std::string_view path, REGSAM access);
// Opens root\path, creating it and its missing parents.
ErrorOr<RegKey> createKey(HKEY root, std::string_view path, REGSAM access);
// Deletes root\path with everything under it; a missing key is no error.
Status deleteKeyTree(HKEY root, std::string_view path);

// The names of the key's direct subkeys, in the order the registry gives them.
ErrorOr<std::vector<std::string>> subkeyNames(HKEY key);

struct RegString {
  std::string text;
  DWORD type = REG_SZ;  // REG_SZ or REG_EXPAND_SZ; %VARIABLES% are left unexpanded
};
// Reads a string value; a missing value is ErrNotExist (wrapped), a value of another type an
// error.
ErrorOr<RegString> readString(HKEY key, std::string_view name);
// The string value, or empty when it is missing or cannot be read.
std::string readStringOrEmpty(HKEY key, std::string_view name);
// Writes a REG_SZ or REG_EXPAND_SZ value.
Status writeString(HKEY key, std::string_view name, std::string_view text, DWORD type);

}  // namespace trovane::win
