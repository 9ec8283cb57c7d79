// Environment variables and paths, UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trovane {

// The variable's value, empty when unset.
std::string getEnv(std::string_view name);
// A path from UTF-8 text; never through the ANSI code page.
std::filesystem::path pathFromUTF8(std::string_view s);
std::string pathToUTF8(const std::filesystem::path& p);
// The running executable's path, empty when unknown.
std::string selfPath();

}  // namespace trovane
