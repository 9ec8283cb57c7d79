// What the Windows installers share: the user's PATH, the Store package list, the system's own
// programs and opening a tool for the user.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trovane {

// A program in the system folder (System32).
std::string systemProgram(std::string_view name);

// Adds `folder` to the user's stored PATH (HKEY_CURRENT_USER\Environment) and announces the
// change, and to this program's own PATH.
Status addToUserPath(const std::string& folder);
// The stored part of `addToUserPath` under any key; true when the value was changed.
ErrorOr<bool> addToPathValue(HKEY root, std::string_view key, const std::string& folder);
// Whether the ";"-separated `list` holds `folder`, with %VARIABLES% expanded, trailing slashes
// and letter case ignored.
bool pathHas(std::string_view list, std::string_view folder);

// The full names of the current user's Store packages, in registry order; empty when the
// package repository cannot be read.
std::vector<std::string> storePackages();

// Opens a start address of a Store app ("shell:AppsFolder\…") through Explorer.
Status openShellAddress(const std::string& address);

}  // namespace trovane
