// The Windows Codex and ChatGPT finders under Wine: ChatGPT's Store package in the prefix's
// package repository, and the Codex CLI in its own folder, on PATH or in npm's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/env.h"
#include "os/files.h"
#include "os/registry.h"
#include "os/tempdir.h"
#include "scoped_env.h"
#include "setup/install_codex.h"
#include "setup/install_codex_windows.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr std::string_view kPackages =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
    "Repository\\Packages";

std::string touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "MZ";
  return pathToUTF8(path);
}

class CodexWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempFolder::create("trovane-кодекс-");
    ASSERT_TRUE(made) << made.error().text();
    temp_.emplace(std::move(*made));
    profile = pathToUTF8(temp_->path() / pathFromUTF8("Пользователь"));
    roaming = joinPath(profile, "AppData\\Roaming");
    local = joinPath(profile, "AppData\\Local");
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

TEST_F(CodexWindows, ChatGPTFromTheStorePackage) {
  WindowsChatGPTInstaller chatGPT;
  EXPECT_EQ(FindChatGPT(), std::nullopt);
  EXPECT_EQ(chatGPT.Find(), std::nullopt);

  // Neither a name without the publisher part nor another vendor's package counts.
  addPackage("OpenAI.Codex_1.0.0.0_x64");
  addPackage("OpenAI.CodexTools_1.0.0.0_x64__zzz");
  EXPECT_EQ(chatGPTFamily(), std::nullopt);

  addPackage("OpenAI.Codex_1.0.0.0_x64__abc");
  EXPECT_EQ(chatGPTFamily(), "OpenAI.Codex_abc");
  EXPECT_EQ(FindChatGPT(), (OpenCodeApp{"chatgpt", "shell:AppsFolder\\OpenAI.Codex_abc!App"}));
  EXPECT_EQ(chatGPT.Find(), "shell:AppsFolder\\OpenAI.Codex_abc!App");
}

TEST_F(CodexWindows, CodexCLIFolders) {
  WindowsCodexInstaller codex;
  EXPECT_EQ(codexBinDir(), joinPath(local, "Programs\\OpenAI\\Codex\\bin"));
  EXPECT_EQ(codex.Find(), std::nullopt);

  std::string npm = touch(pathFromUTF8(roaming) / "npm" / "codex.cmd");
  EXPECT_EQ(codex.Find(), npm);
  std::string onPath = touch(pathFromUTF8(profile) / "tools" / "codex.exe");
  ScopedEnv path("PATH", joinPath(profile, "tools") + ";C:\\windows\\system32");
  EXPECT_EQ(codex.Find(), onPath);
  std::string own = touch(pathFromUTF8(codexBinDir()) / "codex.exe");
  EXPECT_EQ(codex.Find(), own);
  EXPECT_FALSE(codex.Running());
}

}  // namespace
}  // namespace trovane
