// Files built into the program: the page, its font list and its fonts (ui/ in the sources).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace trovane {

// The file's bytes by its path in the sources ("ui/index.html", "ui/fonts/fonts.json",
// "ui/fonts/GolosText-400-latin.woff2"), or none when it is not built in.
std::optional<std::string_view> BuiltinFile(std::string_view path);

// The files as the build stored them: the text files gzip-compressed, the fonts as they are.
struct BuiltinBytes {
  std::string_view name, bytes;
  bool gzipped;
};
std::span<const BuiltinBytes> BuiltinFiles();

}  // namespace trovane
