// Self-update: version comparison and the clean-up after an update was applied.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace trovane {

struct Version {
  std::string pre;  // pre-release text after "-"
  std::array<long long, 3> nums{};
};

// "v1.2.3-rc1" -> {rc1, 1, 2, 3}; anything unreadable (also "dev" and "") is 0.0.0 "dev".
Version splitVersion(std::string_view text);
// Whether `candidate` is newer than `current`.
bool NewerVersion(std::string_view candidate, std::string_view current);

// The folder for downloaded updates.
std::string updateDir(const std::string& home);
// Removes the previous executable and downloads that are not newer than this program, on a
// background task that nobody waits for.
void cleanupAfterUpdate(const std::string& home);

}  // namespace trovane
