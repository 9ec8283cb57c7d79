// The console run of Codex for real: the program as a child process against the fake gateway,
// in a fresh home with a Codex on PATH and two chats of the user's subscription.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "codex_store.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "subprocess.h"
#include "tools/codex/codex.h"

namespace trovane::testing {
namespace {

// Runs the program against a small Codex home and checks that a configure run, a restore and a
// --chats run move the chats between the providers "openai" and "trovane". SetUp builds the stub
// program, the chat database and one history file per chat, and each run is a child process that
// changes them on disk. The tests then read the same files back, so the steps inside a test depend
// on each other: each starts from the state the previous run left.
class CodexCli : public ::testing::Test {
 protected:
  // These stay above the strings below, which are built from them: members are initialised in
  // order of declaration.
  TempDir home, appData, bin;
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  std::string codex = joinPath(bin.str(), "codex");
  std::string codexHome = joinPath(home.str(), ".codex");
  std::string dbPath = joinPath(codexHome, "state_5.sqlite");
  std::string configFile = joinPath(codexHome, "config.toml");

  void SetUp() override {
    std::ofstream(codex) << "#!/bin/sh\nexit 0\n";
    chmod(codex.c_str(), 0755);
    // The folder comes first, since the database and both history files are created inside it.
    ASSERT_TRUE(makeDirAll(codexHome, 0700));
    ASSERT_TRUE(makeCodexStateDB(dbPath));
    // The paths given here must match the files written just below: a chat is a database row and a
    // history file, and a move changes both.
    ASSERT_TRUE(addCodexThreads(dbPath, {{"t1", "openai", joinPath(codexHome, "t1.jsonl")},
                                         {"t2", "openai", joinPath(codexHome, "t2.jsonl")}}));
    for (std::string id : {"t1", "t2"})
      ASSERT_TRUE(writeFile(joinPath(codexHome, id + ".jsonl"), rolloutFirstLine(id, "openai")));
  }
  std::map<std::string, std::string> env() const {
    // The stub's folder leads PATH, so it wins over a codex in the system folders.
    return {
        {"HOME", home.str()}, {"APPDATA", appData.str()}, {"PATH", bin.str() + ":/usr/bin:/bin"}};
  }
  ProcessResult run(std::vector<std::string> args) {
    return runProcess(programPath(), args, env());
  }
  // Opens the database afresh on each call and so sees what the last child wrote. A failed read
  // returns the error's text, which then shows up in the failed comparison.
  std::string provider(const std::string& id) {
    auto read = readCodexProviders(dbPath);
    return read ? read->byId[id].value_or("NULL") : read.error().text();
  }
};

TEST_F(CodexCli, ConfigureThenRestore) {
  ProcessResult r =
      run({"--cli", "--app", "codex", "--api", gateway.base(), "--key", "tr_sk_clitest123"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const std::string& line : std::vector<std::string>{
           "• Ищу Codex на компьютере…\n", "  ✓ Codex уже установлен: " + codex,
           "• Пробный запрос к GPT-6 Luna…\n", "• Переношу старые чаты на ключ (2)…\n",
           "  ✓ Старые чаты перенесены на ключ: 2 (копия базы чатов: "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_TRUE(r.out.ends_with("RESULT: OK codex " + codex + "\n")) << r.out;
  // SetUp writes no config, so the expected text is built from an empty one. This checks that the
  // address, key and model reach the file, not the format itself.
  EXPECT_EQ(readFile(configFile).value_or(""),
            ApplyCodex("", gateway.base(), "tr_sk_clitest123", "gpt-6-luna"));
  EXPECT_EQ(provider("t1"), "trovane");
  EXPECT_NE(readFile(joinPath(codexHome, "t1.jsonl"))->find("\"model_provider\":\"trovane\""),
            std::string::npos);

  ProcessResult restored = run({"--cli", "--app", "codex", "--restore"});
  ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
  // There was no config before the first run, so going back means deleting the file, not writing
  // an older one.
  EXPECT_FALSE(std::filesystem::exists(configFile));
  EXPECT_NE(restored.out.find("  ✓ Удалён файл, созданный программой: " + configFile),
            std::string::npos)
      << restored.out;
  EXPECT_NE(restored.out.find("  ✓ Чаты возвращены обратно: 2"), std::string::npos) << restored.out;
  EXPECT_EQ(provider("t1"), "openai");
  EXPECT_EQ(restored.out.find("RESULT"), std::string::npos);

  // ChatGPT's app is not made for Linux: the user is told so, and nothing changes.
  ProcessResult chatGPT =
      run({"--cli", "--app", "chatgpt", "--api", gateway.base(), "--key", "tr_sk_clitest123"});
  EXPECT_EQ(chatGPT.exitCode, 1);
  EXPECT_TRUE(chatGPT.out.ends_with(
      "RESULT: ERROR приложение ChatGPT с Codex есть только для Windows, здесь выберите Codex "
      "для терминала\n"))
      << chatGPT.out;
  // The restore above already removed the file, so finding it now would mean the refused run had
  // written it.
  EXPECT_FALSE(std::filesystem::exists(configFile));
}

TEST_F(CodexCli, ChatsOnly) {
  // A chat whose history Codex compacted under the subscription: the move says so.
  std::string t1 = joinPath(codexHome, "t1.jsonl");
  ASSERT_TRUE(writeFile(t1, readFile(t1).value_or("") + "\n" +
                                rolloutCompactedLine(1, "Вопрос", "gAAAAAsealed") + "\n"));
  // --chats wins over --restore and --app, and needs no key.
  ProcessResult key = run({"--cli", "--chats", "key", "--restore", "--app", "opencode"});
  ASSERT_EQ(key.exitCode, 0) << key.out << key.err;
  std::string copyRoot = joinPath(appData.str(), "trovane-setup/backups/codex");
  std::string note = "  ✓ Сжатая история чатов заменена полной: 1\n";
  ASSERT_TRUE(key.out.starts_with(note + "RESULT: OK moved 2 " + copyRoot + "/chats-")) << key.out;
  // Cuts off the note and "RESULT: OK moved 2 ", which leaves the path of the copy and a line
  // break; pop_back drops the break.
  std::string copy = key.out.substr(note.size() + std::string("RESULT: OK moved 2 ").size());
  copy.pop_back();
  EXPECT_TRUE(copy.ends_with("/state_5.sqlite")) << copy;
  // The sample name only lends its length, 6 + 8 + 1 + 6 = 21 characters, so the test does not
  // depend on the clock.
  EXPECT_EQ(baseName(dirName(copy)).size(), std::string("chats-20260101-120000").size()) << copy;
  auto copied = readCodexProviders(copy);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->byId["t1"], "openai");  // taken before the move
  EXPECT_EQ(provider("t2"), "trovane");

  // Both chats are on the key already, so nothing moves and the place of the copy's path stays
  // empty after the space.
  ProcessResult none = run({"--cli", "--chats", "key"});
  EXPECT_EQ(none.out, "RESULT: OK moved 0 \n");

  // A word other than "key" means the move back: "anything" returns both chats to openai.
  ProcessResult sub = run({"--cli", "--chats", "anything"});
  ASSERT_EQ(sub.exitCode, 0) << sub.out << sub.err;
  EXPECT_TRUE(sub.out.starts_with("RESULT: OK moved 2 ")) << sub.out;
  EXPECT_EQ(provider("t2"), "openai");

  // A database that is not Codex's: the error, and exit code 1.
  ASSERT_TRUE(writeFile(dbPath, "not a database"));
  ProcessResult broken = run({"--cli", "--chats", "sub"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(broken.out.starts_with("RESULT: ERROR не удалось прочитать базу чатов Codex: "))
      << broken.out;
}

}  // namespace
}  // namespace trovane::testing
