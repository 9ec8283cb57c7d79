#include "base/version.h"

#include <charconv>

#include "base/text.h"

namespace trovane {

namespace {
// Set once on the main thread before any other thread starts.
std::string& versionSlot() {
  static std::string version = "dev";
  return version;
}
}  // namespace

const std::string& programVersion() {
  return versionSlot();
}
void setProgramVersion(std::string version) {
  versionSlot() = std::move(version);
}
std::string userAgent() {
  return "trovane-setup/" + programVersion();
}

std::optional<Version> readVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("v")) s.remove_prefix(1);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.pre = std::string(s.substr(dash + 1));
  }
  // Missing parts are 0; an empty one ("1..3", "1.2.") is no number.
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    long long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.nums[i] = n;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return v;
}

Version splitVersion(std::string_view text) {
  return readVersion(text).value_or(Version{.pre = "dev"});
}

bool NewerVersion(std::string_view candidate, std::string_view current) {
  Version a = splitVersion(candidate), b = splitVersion(current);
  if (a.nums != b.nums) return a.nums > b.nums;
  // Equal numbers: only a release replaces a pre-release.
  return a.pre.empty() && !b.pre.empty();
}

}  // namespace trovane
