// Text helpers for messages: quoting, trimming, shortening and case of UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane {

// The text in double quotes with a backslash before '"' and '\', escapes for control and other
// non-printable characters and for bytes that are not UTF-8; printable characters of every
// script stay as they are.
std::string quote(std::string_view s);

// The first character (a whole code point) upper-cased, the rest unchanged.
std::string capitalizeFirst(std::string_view s);

// White-space runs collapsed to single spaces and ends trimmed; longer than `n` characters:
// the first `n` characters followed by "…".
std::string shorten(std::string_view s, size_t n);

// ASCII and Unicode white space trimmed from both ends.
std::string_view trimSpace(std::string_view s);
// Pieces between runs of white space.
std::vector<std::string_view> fields(std::string_view s);
// Pieces between single separators, empty ones included ("a;;b" gives "a", "", "b").
std::vector<std::string_view> splitOn(std::string_view s, char sep);

std::string asciiLower(std::string_view s);

// Standard base64 with padding.
std::string base64Encode(std::string_view data);
// The bytes of standard base64 text with padding; nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);

// Decodes one code point at s[i]; returns it and its length, or (-1, 1) for an invalid byte.
struct Decoded {
  int32_t cp;
  size_t len;
};
Decoded decodeUTF8(std::string_view s, size_t i);
void appendUTF8(std::string& out, char32_t cp);
bool isUnicodeSpace(char32_t cp);
// Whether the character shows as itself: not a control, invisible formatting character,
// separator other than the plain space, private-use character or non-character.
bool isPrintable(char32_t cp);

}  // namespace trovane
