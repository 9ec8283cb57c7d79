// Small helpers for calling Windows: UTF-16 at the call, UTF-8 everywhere else.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane::win {

std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view s);
// The description of an error code from the message table of `module` (when given) and then the
// system's, without surrounding white space; empty when neither has one.
std::string formatMessage(DWORD code, HMODULE module = nullptr);
// The system's own description of an error code, or "код N" when it has none.
std::string systemMessage(DWORD code);
// The failure of `api` with the system's text for `code` (GetLastError by default).
Error lastError(std::string_view api, DWORD code = GetLastError());
// Appends one argument quoted the way the C runtime splits a command line back into arguments.
void appendQuotedArg(std::wstring& out, std::wstring_view arg);

// Lower case for any script (the invariant locale), as Windows compares file names.
std::wstring lowerCase(std::wstring_view s);
std::string lowerCase(std::string_view s);

// The System32 folder and the Windows folder. Programs of the system are started from there by
// full path, never looked up in the current or the program's own folder.
std::string systemFolder();
std::string windowsFolder();

}  // namespace trovane::win
