// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trovane::testing {

void writeFile(const std::filesystem::path& path, std::string_view data);
std::string readFile(const std::filesystem::path& path);
// Names of the entries of a folder, sorted.
std::vector<std::string> listDir(const std::filesystem::path& dir);

}  // namespace trovane::testing
