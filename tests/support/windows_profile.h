// A made-up Windows user for finder tests under Wine: a profile with a Cyrillic name in a
// temporary folder (USERPROFILE, APPDATA, LOCALAPPDATA pointed at it, PATH only the system
// folder), and Store packages planted in the prefix's package repository and removed again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/files.h"
#include "os/registry.h"
#include "os/tempdir.h"
#include "scoped_env.h"

namespace trovane::testing {

// Creates `path` with an executable's first bytes and returns it as UTF-8.
inline std::string touchExe(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "MZ";
  return pathToUTF8(path);
}

class WindowsProfile : public ::testing::Test {
 protected:
  static constexpr std::string_view kPackages =
      "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
      "Repository\\Packages";

  void SetUp() override {
    auto made = TempFolder::create("trovane-профиль-");
    ASSERT_TRUE(made) << made.error().text();
    temp_.emplace(std::move(*made));
    profile = pathToUTF8(temp_->path() / pathFromUTF8("Пользователь"));
    roaming = joinPath(profile, "AppData\\Roaming");
    local = joinPath(profile, "AppData\\Local");
    env_.emplace_back(std::make_unique<ScopedEnv>("USERPROFILE", profile));
    env_.emplace_back(std::make_unique<ScopedEnv>("APPDATA", roaming));
    env_.emplace_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local));
    env_.emplace_back(std::make_unique<ScopedEnv>("PATH", "C:\\windows\\system32"));
  }
  void TearDown() override {
    for (const std::string& name : packages_)
      ASSERT_TRUE(win::deleteKeyTree(HKEY_CURRENT_USER, std::string(kPackages) + "\\" + name));
  }
  void addPackage(const std::string& name) {
    auto key =
        win::createKey(HKEY_CURRENT_USER, std::string(kPackages) + "\\" + name, KEY_SET_VALUE);
    ASSERT_TRUE(key) << key.error().text();
    packages_.push_back(name);
  }

  std::string profile, roaming, local;

 private:
  std::optional<TempFolder> temp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::vector<std::string> packages_;
};

}  // namespace trovane::testing
