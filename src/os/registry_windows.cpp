/*
 * Wraps the wide-character registry API: names and text go in through `toWide` and come back
 * through `fromWide`, and failing status codes become errors that name the call and the key or
 * value. `openKey` and `createKey` give a `RegKey`; the functions for subkeys and values then work
 * on a raw `HKEY`. ERROR_FILE_NOT_FOUND is singled out wherever absence is an ordinary answer.
 */
#include "os/registry.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/win32.h"

namespace trovane::win {

namespace {

// Registry calls return their status instead of setting the last error.
Error regError(std::string_view api, LSTATUS status, std::string_view what) {
  return Wrap(what, lastError(api, static_cast<DWORD>(status)));
}

// Keeps `ErrNotExist` as the cause beneath the readable text, so callers can test for absence
// without parsing the message.
Error notFound(std::string_view what) {
  return Wrap(what, ErrNotExist());
}

}  // namespace

ErrorOr<RegKey> openKey(HKEY root, std::string_view path, REGSAM access) {
  RegKey key;
  LSTATUS st = RegOpenKeyExW(root, toWide(path).c_str(), 0, access, key.put());
  if (st == ERROR_FILE_NOT_FOUND) return Fail(notFound(fmt::format("раздел реестра {}", path)));
  if (st != ERROR_SUCCESS)
    return Fail(regError("RegOpenKeyExW", st, fmt::format("раздел реестра {}", path)));
  return key;
}

ErrorOr<RegKey> createKey(HKEY root, std::string_view path, REGSAM access) {
  RegKey key;
  // Also succeeds on a key that already exists; the last null argument discards which of the two
  // happened. A non-volatile key survives a restart.
  LSTATUS st = RegCreateKeyExW(root, toWide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access, nullptr, key.put(), nullptr);
  if (st != ERROR_SUCCESS)
    return Fail(regError("RegCreateKeyExW", st, fmt::format("раздел реестра {}", path)));
  return key;
}

Status deleteKeyTree(HKEY root, std::string_view path) {
  LSTATUS st = RegDeleteTreeW(root, toWide(path).c_str());
  if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return {};
  return Fail(regError("RegDeleteTreeW", st, fmt::format("раздел реестра {}", path)));
}

ErrorOr<std::vector<std::string>> subkeyNames(HKEY key) {
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t buf[256];
  for (DWORD i = 0;; ++i) {
    // In and out: the buffer's capacity going in, the name's length without its zero coming out.
    // It has to be set again each round; after a 3-character name it would hold 3, too small even
    // for another such name.
    DWORD len = static_cast<DWORD>(std::size(buf));
    LSTATUS st = RegEnumKeyExW(key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return Fail(regError("RegEnumKeyExW", st, "список разделов реестра"));
    names.push_back(fromWide(std::wstring_view(buf, len)));
  }
  return names;
}

ErrorOr<RegString> readString(HKEY key, std::string_view name) {
  std::wstring wname = toWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    DWORD type = 0;
    // Counts bytes, not characters, and is overwritten by the call, so it is computed afresh on
    // each pass.
    DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    LSTATUS st = RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                                  reinterpret_cast<BYTE*>(buf.data()), &bytes);
    if (st == ERROR_MORE_DATA) {
      // On ERROR_MORE_DATA `bytes` holds the size needed. The extra character covers an odd count:
      // 601 bytes become 301 characters, or 602 bytes. The query is repeated in a loop because the
      // value can grow again between two calls.
      buf.resize(bytes / sizeof(wchar_t) + 1);
      continue;
    }
    if (st == ERROR_FILE_NOT_FOUND) return Fail(notFound(fmt::format("значение {}", quote(name))));
    if (st != ERROR_SUCCESS)
      return Fail(regError("RegQueryValueExW", st, fmt::format("значение {}", quote(name))));
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      return Fail(
          Error(fmt::format("значение {} в реестре не строка (тип {})", quote(name), type)));
    // Cuts the buffer to what was stored: 10 bytes for "abcd" with its zero give 5 characters, and
    // the loop below leaves 4.
    buf.resize(bytes / sizeof(wchar_t));
    // Stored strings may or may not carry their terminating zeros.
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return RegString{.text = fromWide(buf), .type = type};
  }
}

std::string readStringOrEmpty(HKEY key, std::string_view name) {
  auto value = readString(key, name);
  return value ? value->text : std::string();
}

Status writeString(HKEY key, std::string_view name, std::string_view text, DWORD type) {
  std::wstring data = toWide(text);
  // The size must include the terminating zero, which `c_str` guarantees: "abc" is written as 8
  // bytes.
  DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  LSTATUS st = RegSetValueExW(key, toWide(name).c_str(), 0, type,
                              reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (st != ERROR_SUCCESS)
    return Fail(regError("RegSetValueExW", st, fmt::format("значение {}", quote(name))));
  return {};
}

}  // namespace trovane::win
