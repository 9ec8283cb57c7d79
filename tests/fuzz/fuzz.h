// What every fuzz target shares: stopping on a broken property with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace trovane::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void expect(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

inline std::string_view text(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `s` is whole UTF-8 (writers replace what is not, so it cannot come back as it was).
inline bool validText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeUTF8(s, i);
    if (d.cp < 0) return false;
    i += d.len;
  }
  return true;
}

}  // namespace trovane::fuzz
