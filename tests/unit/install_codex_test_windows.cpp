// The Windows Codex and ChatGPT finders under Wine: ChatGPT's Store package in the prefix's
// package repository, and the Codex CLI in its own folder, on PATH or in npm's folder.
#include <gtest/gtest.h>

#include "os/env.h"
#include "os/files.h"
#include "scoped_env.h"
#include "tools/chatgpt/install_chatgpt_windows.h"
#include "tools/codex/install_codex.h"
#include "tools/codex/install_codex_windows.h"
#include "windows_profile.h"

namespace trovane {
namespace {

using testing::ScopedEnv;

class CodexWindows : public testing::WindowsProfile {};

TEST_F(CodexWindows, ChatGPTFromTheStorePackage) {
  WindowsChatGPT chatGPT;
  EXPECT_EQ(FindChatGPT(), std::nullopt);
  EXPECT_EQ(chatGPT.Find(), std::nullopt);

  // Neither a name without the publisher part nor another vendor's package counts.
  addPackage("OpenAI.Codex_1.0.0.0_x64");
  addPackage("OpenAI.CodexTools_1.0.0.0_x64__zzz");
  EXPECT_EQ(chatGPTFamily(), std::nullopt);

  addPackage("OpenAI.Codex_1.0.0.0_x64__abc");
  EXPECT_EQ(chatGPTFamily(), "OpenAI.Codex_abc");
  EXPECT_EQ(FindChatGPT(),
            (Installation{InstallKind("chatgpt"), "shell:AppsFolder\\OpenAI.Codex_abc!App"}));
  EXPECT_EQ(chatGPT.Find()->Path, "shell:AppsFolder\\OpenAI.Codex_abc!App");
}

TEST_F(CodexWindows, CodexCLIFolders) {
  WindowsCodex codex;
  EXPECT_EQ(codexBinDir(), joinPath(local, "Programs\\OpenAI\\Codex\\bin"));
  EXPECT_EQ(codex.Find(), std::nullopt);

  std::string npm = testing::touchExe(pathFromUTF8(roaming) / "npm" / "codex.cmd");
  EXPECT_EQ(codex.Find()->Path, npm);
  std::string onPath = testing::touchExe(pathFromUTF8(profile) / "tools" / "codex.exe");
  ScopedEnv path("PATH", joinPath(profile, "tools") + ";C:\\windows\\system32");
  EXPECT_EQ(codex.Find()->Path, onPath);
  std::string own = testing::touchExe(pathFromUTF8(codexBinDir()) / "codex.exe");
  EXPECT_EQ(codex.Find()->Path, own);
  EXPECT_FALSE(codex.Running());
}

}  // namespace
}  // namespace trovane
