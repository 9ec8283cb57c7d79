#include "setup/update.h"

#include <charconv>
#include <filesystem>
#include <thread>

#include "os/env.h"
#include "base/text.h"
#include "base/version.h"

namespace trovane {

namespace fs = std::filesystem;

Version splitVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("v")) s.remove_prefix(1);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.pre = std::string(s.substr(dash + 1));
  }
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    if (part.empty() && dot == std::string_view::npos && i > 0) break;  // missing parts are 0
    long long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || part.empty())
      return Version{.pre = "dev"};
    v.nums[i] = n;
    if (dot == std::string_view::npos) break;
  }
  return v;
}

bool NewerVersion(std::string_view candidate, std::string_view current) {
  Version a = splitVersion(candidate), b = splitVersion(current);
  if (a.nums != b.nums) return a.nums > b.nums;
  // Equal numbers: only a release replaces a pre-release.
  return a.pre.empty() && !b.pre.empty();
}

std::string updateDir(const std::string& home) {
  std::string local = getEnv("LOCALAPPDATA");
  fs::path base = local.empty() ? pathFromUTF8(home) / "AppData" / "Local" : pathFromUTF8(local);
  return pathToUTF8(base / "trovane-setup" / "update");
}

void cleanupAfterUpdate(const std::string& home) {
  std::string self = selfPath();
  if (self.empty()) return;
  std::thread([self, dir = updateDir(home)] {
    fs::path old = pathFromUTF8(self + ".old");
    for (int i = 0; i < 30; ++i) {
      std::error_code ec;
      fs::remove(old, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(pathFromUTF8(dir), ec)) {
      std::string name = pathToUTF8(entry.path().filename());
      std::string_view ver = name;
      if (ver.starts_with("trovane-setup-")) ver.remove_prefix(14);
      if (ver.ends_with(".exe")) ver.remove_suffix(4);
      std::error_code same;
      if (fs::equivalent(entry.path(), pathFromUTF8(self), same)) continue;
      if (!NewerVersion(ver, programVersion())) fs::remove_all(entry.path(), same);
    }
  }).detach();
}

}  // namespace trovane
