/*
 * Turns UTF-8 into the UTF-16 that Windows calls take and back, and builds error texts,
 * lower-cased names, system folder paths and quoted arguments on top of that. Error text flows
 * from the message lookup through a numeric fallback into the error value. Conversions and folder
 * lookups report failure as an empty string, so callers can't tell it from empty input.
 */
#include "os/win32.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/winhandle.h"

namespace trovane::win {

std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures; given an explicit length, it counts no terminator, so the string
  // is sized exactly.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string formatMessage(DWORD code, HMODULE module) {
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  LocalMemory<wchar_t> buf;
  // With ALLOCATE_BUFFER the call stores the address of the buffer it made.
  DWORD n =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  if (n == 0 || !buf) return {};
  // The string is built while the temporary from fromWide still lives, and before `buf` frees the
  // system's buffer.
  return std::string(trimSpace(fromWide(std::wstring_view(buf.get(), n))));
}

std::string systemMessage(DWORD code) {
  std::string text = formatMessage(code);
  if (text.empty()) text = fmt::format("код {}", code);
  return text;
}

// The default `code` is read at the call, before formatting here can change the thread's last
// error.
Error lastError(std::string_view api, DWORD code) {
  return OSError(api, static_cast<long>(code), fmt::format("{}: {}", api, systemMessage(code)));
}

std::wstring lowerCase(std::wstring_view s) {
  if (s.empty()) return {};
  std::wstring out(s.size(), L'\0');
  int n =
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()),
                    out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  // A failed mapping gives the text back unchanged.
  if (n <= 0) return std::wstring(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string lowerCase(std::string_view s) {
  return fromWide(lowerCase(toWide(s)));
}

namespace {

std::string folderFrom(UINT(WINAPI* api)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  UINT n = api(buf, MAX_PATH);
  // When the buffer is too small, the result is the size needed, not a length written, so it must
  // not reach the view below.
  if (n == 0 || n >= MAX_PATH) return {};
  return fromWide(std::wstring_view(buf, n));
}

}  // namespace

std::string systemFolder() {
  return folderFrom(GetSystemDirectoryW);
}

std::string windowsFolder() {
  return folderFrom(GetSystemWindowsDirectoryW);
}

void appendQuotedArg(std::wstring& out, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    out += arg;
    return;
  }
  out += L'"';
  // Counts backslashes held back until the next character shows their meaning: before a quote, two
  // become five, the last escaping the quote; before a letter, two stay two.
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes double only in front of a quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes double, or the last would escape the closing quote: `C:\my dir\` ends in
  // `\\"`.
  out.append(slashes * 2, L'\\');
  out += L'"';
}

}  // namespace trovane::win
