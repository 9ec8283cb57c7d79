// The Windows Claude installers' finders under Wine: Claude Code's folders, Claude Desktop in
// its own folder, as a Store package in the prefix's package repository, or both.
#include <gtest/gtest.h>

#include "os/env.h"
#include "os/files.h"
#include "tools/claude/install_claude_windows.h"
#include "tools/claudedesktop/install_claudedesktop_windows.h"
#include "windows_profile.h"

namespace trovane {
namespace {

// Files and package entries are added one at a time to a temporary Windows profile, and after each
// step the finders are asked again. Because earlier finds stay in place, each later answer also
// shows which source takes precedence. The fixture supplies the profile, roaming and local folders
// and addPackage, so the order of the steps inside a test matters.
class ClaudeWindows : public testing::WindowsProfile {};

TEST_F(ClaudeWindows, ClaudeCodeFolders) {
  WindowsClaude installer;
  installer.Home = profile;
  EXPECT_EQ(installer.Find(), std::nullopt);
  // With the npm copy as the sole one present, it is the answer; it has to be made before the own
  // folder's copy, which would hide it.
  std::string npm = testing::touchExe(pathFromUTF8(roaming) / "npm" / "claude.cmd");
  EXPECT_EQ(installer.Find()->Path, npm);
  std::string own = testing::touchExe(pathFromUTF8(profile) / ".local" / "bin" / "claude.exe");
  // The npm file still exists here, so this shows that the own folder is looked at first.
  EXPECT_EQ(installer.Find()->Path, own);
  EXPECT_EQ(claudeBinDir(profile), joinPath(profile, ".local\\bin"));
}

TEST_F(ClaudeWindows, ClaudeDesktopInEitherFormAndBoth) {
  WindowsClaudeDesktop desktop;
  ClaudeDesktopDirs usual{.Roaming = joinPath(roaming, "Claude"),
                          .Local3p = joinPath(local, "Claude-3p")};

  // Neither form.
  EXPECT_EQ(desktop.Find(), std::nullopt);
  // Even with nothing installed the folders have an answer, the same one as for the own installer.
  EXPECT_EQ(desktop.Dirs().Local3p, usual.Local3p);
  auto launched = desktop.Open();
  // Nothing can be opened in this state, so the user gets a message instead of an empty address
  // being started.
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(), "Claude Desktop не найден");

  // Only the Store package.
  addPackage("Claude_0.9.0.0_x64__abc");
  EXPECT_EQ(claudeStoreFamily(), "Claude_abc");
  // A Store app has no path that can be run directly, so its shell address stands in the Path
  // field.
  EXPECT_EQ(desktop.Find()->Path, "shell:AppsFolder\\Claude_abc!Claude");
  std::string cache = joinPath(local, "Packages\\Claude_abc\\LocalCache");
  // The package's own LocalCache holds the data while the Store form is alone; the usual folders
  // would be the wrong ones to write to.
  EXPECT_EQ(desktop.Dirs().Roaming, joinPath(cache, "Roaming\\Claude"));
  EXPECT_EQ(desktop.Dirs().Local3p, joinPath(cache, "Local\\Claude-3p"));

  // Both: the own installer's executable and folders win.
  std::string exe = testing::touchExe(pathFromUTF8(local) / "AnthropicClaude" / "claude.exe");
  // The package stays registered from here on, so the answers below are about precedence and not
  // about a lone installation.
  EXPECT_EQ(claudeDesktopExe(), exe);
  EXPECT_EQ(desktop.Find()->Path, exe);
  EXPECT_EQ(desktop.Dirs().Roaming, usual.Roaming);
  EXPECT_EQ(desktop.Dirs().Local3p, usual.Local3p);
  // The executable is just a file made for the test, and no process was started from it.
  EXPECT_FALSE(desktop.Running());
}

TEST_F(ClaudeWindows, PublisherPackageName) {
  addPackage("AnthropicPBC.Claude_1.0.0.0_x64__xyz");
  EXPECT_EQ(claudeStoreFamily(), "AnthropicPBC.Claude_xyz");
}

TEST_F(ClaudeWindows, NoWingetNamesTheDownloadPage) {
  WindowsClaudeDesktop desktop;
  // Install needs a reporter, but this test is about the returned error, so the messages are
  // dropped.
  struct Quiet : Reporter {
    void OK(const std::string&) override {}
    void Progress(int64_t, int64_t, const std::string&) override {}
    void Step(const std::string&) override {}
    void Warn(const std::string&) override {}
  } reporter;
  auto installed = desktop.Install(Context(), reporter);
  ASSERT_FALSE(installed);
  // The message must give the user another way forward, as there is no installer to run.
  EXPECT_EQ(installed.error().text(),
            "не найден winget, установите Claude Desktop с claude.ai/download и запустите "
            "настройку ещё раз");
}

}  // namespace
}  // namespace trovane
