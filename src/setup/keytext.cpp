#include "setup/keytext.h"

#include <algorithm>

#include "base/text.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

// Wrappers that users paste around keys: quotes, guillemets, backticks and white space.
std::string_view trimWrappers(std::string_view s) {
  static constexpr std::string_view kSingle = "\"'` \t\r\n";
  static constexpr std::string_view kOpen = "«", kClose = "»";
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (kSingle.find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1), changed = true;
    } else if (s.starts_with(kOpen) || s.starts_with(kClose)) {
      s.remove_prefix(kOpen.size()), changed = true;
    }
    if (s.empty()) break;
    if (kSingle.find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1), changed = true;
    } else if (s.ends_with(kOpen) || s.ends_with(kClose)) {
      s.remove_suffix(kClose.size()), changed = true;
    }
  }
  return s;
}

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

ErrorOr<std::string> CleanKey(std::string_view input) {
  std::string_view s = trimWrappers(trimSpace(input));
  if (s.size() >= 7 && s.starts_with("Bearer ")) s.remove_prefix(7);
  s = trimSpace(s);
  if (s.empty()) return Fail(Error("вставьте ключ, он начинается с " + std::string(kKeyPrefix)));
  if (!s.starts_with(kKeyPrefix))
    return Fail(Error("это не наш ключ: ключ trovane начинается с " + std::string(kKeyPrefix)));
  std::string_view rest = s.substr(kKeyPrefix.size());
  if (rest.size() < 8 || !std::ranges::all_of(rest, keyChar))
    return Fail(Error("ключ скопирован не полностью или с лишними символами"));
  return std::string(s);
}

}  // namespace trovane
