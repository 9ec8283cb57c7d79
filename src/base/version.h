// The program version, read by everything that introduces the program to a server, and the
// comparison of version texts.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trovane {

// "dev" until the entry sets the real version as its first step.
const std::string& programVersion();
void setProgramVersion(std::string version);
// "trovane-setup/" followed by the version.
std::string userAgent();

inline constexpr const char* kVersion = "0.1.10";

struct Version {
  std::string pre;  // pre-release text after "-"
  std::array<long long, 3> nums{};
};

// "v1.2.3-rc1" -> {rc1, 1, 2, 3}; none when one of the first three parts is not a number (also
// "dev", "" and "1.2.").
std::optional<Version> readVersion(std::string_view text);
// The same, with anything unreadable as 0.0.0 "dev".
Version splitVersion(std::string_view text);
// Whether `candidate` is newer than `current`.
bool NewerVersion(std::string_view candidate, std::string_view current);

}  // namespace trovane
