#include "app/builtin.h"

#include <string>
#include <vector>

#include "base/zip.h"

namespace trovane {

std::optional<std::string_view> BuiltinFile(std::string_view path) {
  // Each compressed file is unpacked once, on first use, and kept for the life of the program.
  static const std::vector<std::optional<std::string>> unpacked = [] {
    std::vector<std::optional<std::string>> out;
    for (const BuiltinBytes& file : BuiltinFiles()) {
      ErrorOr<std::string> text = file.gzipped ? zip::gunzip(file.bytes) : std::string();
      out.push_back(text ? std::optional(std::move(*text)) : std::nullopt);
    }
    return out;
  }();
  std::span<const BuiltinBytes> files = BuiltinFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].name != path) continue;
    if (!files[i].gzipped) return files[i].bytes;
    if (unpacked[i]) return *unpacked[i];
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace trovane
