// The program version, read by everything that introduces the program to a server.
#pragma once

#include <string>

namespace trovane {

// "dev" until the entry sets the real version as its first step.
const std::string& programVersion();
void setProgramVersion(std::string version);
// "trovane-setup/" followed by the version.
std::string userAgent();

inline constexpr const char* kVersion = "0.1.10";

}  // namespace trovane
