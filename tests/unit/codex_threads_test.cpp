// Codex's chat store on real SQLite databases and rollout files made here: which database,
// which threads, the copy before every change, the record of moved threads, the rollout files'
// first lines, and a database that another connection holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "codex_store.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "setup/codex_threads.h"
#include "subprocess.h"

namespace trovane {
namespace {

using Providers = std::map<std::string, std::optional<std::string>>;

// A Codex home with a state database and rollout files.
class ChatStore : public ::testing::Test {
 protected:
  testing::TempDir home, backups;
  std::string codexHome = home.str();
  std::string dbPath = joinPath(codexHome, "state_5.sqlite");
  std::string copyDir = joinPath(backups.str(), "chats");

  void SetUp() override {
    if (auto db = sqlite::Database::create(joinPath(backups.str(), "probe.sqlite")); !db)
      GTEST_SKIP() << "SQLite is not available here: " << db.error().text();
    makeDB(dbPath);
  }

  static sqlite::Database openDB(const std::string& path) {
    auto db = sqlite::Database::open(path, std::chrono::milliseconds(0));
    EXPECT_TRUE(db.has_value()) << db.error().text();
    return std::move(*db);
  }
  static void makeDB(const std::string& path) {
    Status made = testing::makeCodexStateDB(path);
    ASSERT_TRUE(made) << made.error().text();
  }

  std::string rolloutPath(const std::string& id) const {
    return joinPath(codexHome, "rollout-" + id + ".jsonl");
  }
  static std::string firstLine(const std::string& id, const std::string& provider) {
    return testing::rolloutFirstLine(id, provider);
  }
  // A thread with a rollout file whose first line names `provider` and whose second line names
  // a provider too (which no move may touch).
  void addThread(const std::string& id, std::optional<std::string> provider, bool withFile = true) {
    std::string rollout = rolloutPath(id);
    if (withFile) {
      ASSERT_TRUE(writeFile(rollout, firstLine(id, provider.value_or("openai")) +
                                         "\n{\"model_provider\":\"later\"}\n"));
    }
    Status added = testing::addCodexThreads(dbPath, {{id, provider, rollout}});
    ASSERT_TRUE(added) << added.error().text();
  }
  Providers providers(const std::string& path) const {
    auto read = testing::readCodexProviders(path);
    EXPECT_TRUE(read.has_value()) << read.error().text();
    if (!read) return {};
    EXPECT_TRUE(read->titlesKept);  // Codex's other columns are not touched
    return read->byId;
  }
  std::string rollout(const std::string& id) const {
    return readFile(rolloutPath(id)).value_or("");
  }
};

TEST_F(ChatStore, StateDatabaseIsTheHighestNumber) {
  EXPECT_EQ(codexStateDB(codexHome), dbPath);
  makeDB(joinPath(codexHome, "state_2.sqlite"));
  makeDB(joinPath(codexHome, "state_10.sqlite"));
  ASSERT_TRUE(writeFile(joinPath(codexHome, "state_99.sqlite-wal"), ""));
  ASSERT_TRUE(writeFile(joinPath(codexHome, "state_x.sqlite"), ""));
  EXPECT_EQ(codexStateDB(codexHome), joinPath(codexHome, "state_10.sqlite"));
  makeDB(joinPath(codexHome, "state_010.sqlite"));  // the same number: the first name wins
  EXPECT_EQ(codexStateDB(codexHome), joinPath(codexHome, "state_010.sqlite"));
  EXPECT_EQ(codexStateDB(joinPath(codexHome, "missing")), "");
}

TEST_F(ChatStore, ToTheGatewayAndBack) {
  addThread("b", "openai");
  addThread("a", "mine");
  addThread("c", std::nullopt);
  addThread("d", "trovane");  // on the gateway before the program ever ran
  addThread("e'); DROP TABLE threads; --", "openai");
  addThread("gone", "openai", false);

  EXPECT_EQ(CodexThreadsToMove(codexHome, true).value_or(-1), 4);
  auto moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->moved, 4);
  EXPECT_TRUE(moved->failed.empty());  // a missing rollout file is no failure
  EXPECT_EQ(moved->copy, joinPath(copyDir, "state_5.sqlite"));
  std::vector<std::string> ids;
  for (const threadRow& row : moved->rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "e'); DROP TABLE threads; --", "gone"}));

  EXPECT_EQ(providers(dbPath), (Providers{{"a", "trovane"},
                                          {"b", "trovane"},
                                          {"c", std::nullopt},
                                          {"d", "trovane"},
                                          {"e'); DROP TABLE threads; --", "trovane"},
                                          {"gone", "trovane"}}));
  // The copy was taken before the change.
  EXPECT_EQ(providers(moved->copy)["a"], "mine");
  EXPECT_EQ(rollout("a"), firstLine("a", "trovane") + "\n{\"model_provider\":\"later\"}\n");
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""),
            "{\"a\":\"mine\",\"b\":\"openai\",\"e'); DROP TABLE threads; --\":\"openai\","
            "\"gone\":\"openai\"}");
  EXPECT_EQ(CodexThreadsToMove(codexHome, true).value_or(-1), 0);

  auto back = MoveCodexThreads(codexHome, copyDir, false);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->moved, 4);
  EXPECT_EQ(providers(dbPath), (Providers{{"a", "mine"},
                                          {"b", "openai"},
                                          {"c", std::nullopt},
                                          {"d", "trovane"},
                                          {"e'); DROP TABLE threads; --", "openai"},
                                          {"gone", "openai"}}));
  EXPECT_EQ(rollout("a"), firstLine("a", "mine") + "\n{\"model_provider\":\"later\"}\n");
  EXPECT_EQ(readMoved(codexHome), MovedThreads{});
  EXPECT_EQ(CodexThreadsToMove(codexHome, false).value_or(-1), 0);
}

TEST_F(ChatStore, NothingToMoveTouchesNothing) {
  addThread("a", "trovane");
  addThread("b", std::nullopt);
  auto moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->moved, 0);
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(copyDir)));
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(movedThreadsFile(codexHome))));

  testing::TempDir empty;
  auto none = MoveCodexThreads(empty.str(), copyDir, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->moved, 0);
  EXPECT_EQ(CodexThreadsToMove(empty.str(), false).value_or(-1), 0);
}

TEST_F(ChatStore, RecordKeepsTheFirstProviderAndReadsTheOldForm) {
  addThread("a", "mine");
  ASSERT_TRUE(writeMoved(codexHome, {{"a", "openai"}}));
  ASSERT_TRUE(MoveCodexThreads(codexHome, copyDir, true).has_value());
  EXPECT_EQ(readMoved(codexHome), (MovedThreads{{"a", "openai"}}));

  // The older record, a list of ids, sends them back to the subscription.
  ASSERT_TRUE(writeFile(movedThreadsFile(codexHome), "[\"a\", 7]"));
  auto back = MoveCodexThreads(codexHome, copyDir, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(providers(dbPath)["a"], "openai");
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""), "{}");

  for (std::string foreign : {"not json", "\"text\"", "{\"a\": 1, \"b\": \"x\"}"}) {
    ASSERT_TRUE(writeFile(movedThreadsFile(codexHome), foreign));
    MovedThreads want;
    if (foreign.starts_with("{")) want = {{"b", "x"}};
    EXPECT_EQ(readMoved(codexHome), want) << foreign;
  }
}

TEST_F(ChatStore, RolloutFiles) {
  addThread("a", "openai");
  // A thread whose file cannot be read or replaced, and one without a file at all.
  addThread("b", "openai", false);
  ASSERT_TRUE(makeDirAll(rolloutPath("b"), 0755));
  ASSERT_TRUE(testing::addCodexThreads(dbPath, {{"c", "openai", std::nullopt}}));
  auto moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->failed, (std::vector<std::string>{rolloutPath("b"), ""}));
  EXPECT_EQ(providers(dbPath)["b"], "trovane");  // the thread stays moved

  struct Case {
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"{\"x\":1}\n{\"model_provider\":\"openai\"}\n",
       "{\"x\":1}\n{\"model_provider\":\"openai\"}\n"},
      {"{\"model_provider\":\"trovane\"}", "{\"model_provider\":\"trovane\"}"},
      {"{\"model_provider\":\"a\",\"model_provider\":\"b\"}\r\n",
       "{\"model_provider\":\"trovane\",\"model_provider\":\"b\"}\r\n"},
      {"{\"model_provider\": \"spaced\"}\n", "{\"model_provider\": \"spaced\"}\n"},
      {"{\"model_provider\":\"open\nai\"}", "{\"model_provider\":\"open\nai\"}"},
      // A name with escapes is replaced whole; the line stays JSON.
      {R"({"model_provider":"a\"b","x":1})"
       "\n",
       R"({"model_provider":"trovane","x":1})"
       "\n"},
      {R"({"model_provider":"a\\","x":"\""})", R"({"model_provider":"trovane","x":"\""})"},
  };
  std::string path = joinPath(codexHome, "one.jsonl");
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(path, c.before));
    ASSERT_TRUE(switchRolloutProvider("\\\\?\\" + path, "trovane"));
    EXPECT_EQ(readFile(path).value_or(""), c.after) << c.before;
  }
  ASSERT_TRUE(writeFile(path, "{\"model_provider\":\"x\"}"));
  ASSERT_TRUE(switchRolloutProvider(path, "q\"\\é"));
  EXPECT_EQ(readFile(path).value_or(""), "{\"model_provider\":\"q\\\"\\\\é\"}");
  EXPECT_FALSE(switchRolloutProvider("", "trovane"));
  Status missing = switchRolloutProvider(joinPath(codexHome, "none.jsonl"), "trovane");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// A run that dies between the database's commit and the last rollout file: the threads are
// already recorded, so a restore can send them back, and the next move to the gateway mends the
// files the run did not reach. A thread that was on the gateway before us is not ours to mend.
TEST_F(ChatStore, NextMoveMendsRolloutFilesOfAnInterruptedOne) {
  addThread("a", "openai");
  addThread("b", "mine");
  addThread("d", "trovane");
  std::string theirs = firstLine("d", "openai") + "\n";
  ASSERT_TRUE(writeFile(rolloutPath("d"), theirs));
  std::string before = rollout("a");
  ASSERT_TRUE(MoveCodexThreads(codexHome, copyDir, true).has_value());
  ASSERT_TRUE(writeFile(rolloutPath("a"), before));  // where the killed run stopped

  EXPECT_EQ(CodexThreadsToMove(codexHome, true).value_or(-1), 1);
  auto mended = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(mended.has_value()) << mended.error().text();
  EXPECT_EQ(mended->moved, 1);
  EXPECT_EQ(rollout("a"), firstLine("a", "trovane") + "\n{\"model_provider\":\"later\"}\n");
  EXPECT_EQ(rollout("d"), theirs);
  EXPECT_EQ(providers(dbPath), (Providers{{"a", "trovane"}, {"b", "trovane"}, {"d", "trovane"}}));
  EXPECT_EQ(readMoved(codexHome), (MovedThreads{{"a", "openai"}, {"b", "mine"}}));
  EXPECT_EQ(CodexThreadsToMove(codexHome, true).value_or(-1), 0);

  ASSERT_TRUE(MoveCodexThreads(codexHome, copyDir, false).has_value());
  EXPECT_EQ(rollout("a"), before);
  EXPECT_EQ(providers(dbPath), (Providers{{"a", "openai"}, {"b", "mine"}, {"d", "trovane"}}));
}

// The record is written before the database changes: when it cannot be written, nothing moves
// (else the threads would sit on the gateway with nothing to bring them back).
TEST_F(ChatStore, UnwritableRecordMovesNothing) {
  addThread("a", "openai");
  ASSERT_TRUE(makeDirAll(movedThreadsFile(codexHome), 0755));
  for (bool all : {false, true}) {
    auto moved = all ? MoveAllCodexThreads(codexHome, copyDir, "trovane")
                     : MoveCodexThreads(codexHome, copyDir, true);
    EXPECT_FALSE(moved.has_value()) << all;
    EXPECT_EQ(providers(dbPath)["a"], "openai") << all;
    EXPECT_EQ(rollout("a"), firstLine("a", "openai") + "\n{\"model_provider\":\"later\"}\n");
  }
}

TEST_F(ChatStore, AllThreadsToOneProvider) {
  addThread("a", "openai");
  addThread("b", std::nullopt);
  auto moved = MoveAllCodexThreads(codexHome, copyDir, "trovane");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->moved, 2);
  EXPECT_EQ(readMoved(codexHome), (MovedThreads{{"a", "openai"}, {"b", ""}}));
  // A thread without a provider before has nowhere to go back to.
  EXPECT_EQ(CodexThreadsToMove(codexHome, false).value_or(-1), 1);

  moved = MoveAllCodexThreads(codexHome, copyDir, "openai");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(providers(dbPath), (Providers{{"a", "openai"}, {"b", "openai"}}));
  EXPECT_EQ(readMoved(codexHome), MovedThreads{});

  auto same = MoveAllCodexThreads(codexHome, copyDir, "openai");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->moved, 0);

  auto mapped = setThreadProviders(codexHome, copyDir, [](const std::string& id) {
    return id == "a" ? std::string("mine") : std::string();
  });
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->moved, 1);
  EXPECT_EQ(providers(dbPath), (Providers{{"a", "mine"}, {"b", "openai"}}));
  EXPECT_EQ(readMoved(codexHome), MovedThreads{});  // not kept by the general form
}

TEST_F(ChatStore, BackupCopyWhereVacuumIntoIsMissing) {
  addThread("a", "openai");
  auto db = openDB(dbPath);
  std::string copy = joinPath(backups.str(), "copy.sqlite");
  ASSERT_TRUE(db.backupTo(copy));
  EXPECT_EQ(providers(copy), (Providers{{"a", "openai"}}));
  Status again = db.backupTo(copy);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist()));
  EXPECT_EQ(providers(copy), (Providers{{"a", "openai"}}));  // not overwritten
}

// Codex holding the database: a writer (as in its WAL mode) stops the UPDATE, a reader (as in
// the rollback-journal mode) stops the commit. Either way the user is told after the wait,
// nothing changes, and the copy stays.
TEST_F(ChatStore, BusyDatabaseChangesNothing) {
  addThread("a", "openai");
  for (std::string lock : {"BEGIN IMMEDIATE", "BEGIN"}) {
    auto other = openDB(dbPath);
    ASSERT_TRUE(other.exec(lock));
    std::optional<sqlite::Statement> reading;
    if (lock == "BEGIN") {
      reading.emplace(std::move(*other.prepare("SELECT id FROM threads")));
      ASSERT_TRUE(reading->step().value_or(false));  // holds the read lock
    }
    auto moved = MoveCodexThreads(codexHome, copyDir, true);
    ASSERT_FALSE(moved.has_value()) << lock;
    EXPECT_TRUE(moved.error().text().starts_with(
        "база чатов Codex занята, закройте Codex и попробуйте ещё раз: database is locked"))
        << moved.error().text();
    EXPECT_TRUE(sqlite::isBusy(moved.error()));
    reading.reset();
    ASSERT_TRUE(other.exec("ROLLBACK"));
    EXPECT_EQ(providers(dbPath)["a"], "openai") << lock;
    EXPECT_EQ(rollout("a"), firstLine("a", "openai") + "\n{\"model_provider\":\"later\"}\n");
    EXPECT_TRUE(std::filesystem::exists(pathFromUTF8(joinPath(copyDir, "state_5.sqlite"))));
    EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(movedThreadsFile(codexHome))));
  }
}

}  // namespace
}  // namespace trovane
