// Codex's chat store on real SQLite databases and rollout files made here: which database,
// which threads, the copy before every change, the record of moved threads, the rollout files'
// first lines, and a database that another connection holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "base/json.h"
#include "codex_store.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "subprocess.h"
#include "tools/codex/codex_rollout.h"
#include "tools/codex/codex_threads.h"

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

  void SetUp() override { makeDB(dbPath); }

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
  ASSERT_TRUE(writeThreadRecord(codexHome, {.moved = {{"a", "openai"}}}));
  ASSERT_TRUE(MoveCodexThreads(codexHome, copyDir, true).has_value());
  EXPECT_EQ(readMoved(codexHome), (MovedThreads{{"a", "openai"}}));

  // The older record, a list of ids, sends them back to the subscription.
  ASSERT_TRUE(writeFile(movedThreadsFile(codexHome), "[\"a\", 7]"));
  auto back = MoveCodexThreads(codexHome, copyDir, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(providers(dbPath)["a"], "openai");
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""), "{}");

  struct Case {
    std::string text;
    ThreadRecord want;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", {}},
           {"\"text\"", {}},
           {"{\"a\": 1, \"b\": \"x\"}", {.moved = {{"b", "x"}}}},
           {R"({"a":"x","pendingRollouts":{"b":"/r/b.jsonl","c":1}})",
            {.moved = {{"a", "x"}}, .pending = {{"b", "/r/b.jsonl"}}}},
           // Only an object there holds pending files.
           {R"({"pendingRollouts":"x","q":["y"]})", {.moved = {{"pendingRollouts", "x"}}}},
       }) {
    ASSERT_TRUE(writeFile(movedThreadsFile(codexHome), c.text));
    EXPECT_EQ(readThreadRecord(codexHome), c.want) << c.text;
    EXPECT_EQ(readMoved(codexHome), c.want.moved) << c.text;
  }
  // Written compactly, keys in order; the pending files only when there are any.
  ASSERT_TRUE(writeThreadRecord(
      codexHome, {.moved = {{"z", "openai"}, {"a", ""}}, .pending = {{"z", "/r/z.jsonl"}}}));
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""),
            R"({"a":"","pendingRollouts":{"z":"/r/z.jsonl"},"z":"openai"})");
  ASSERT_TRUE(writeThreadRecord(codexHome, {.moved = {{"a", "openai"}}}));
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""), R"({"a":"openai"})");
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

// A rollout file that cannot be replaced (Codex holds it) stays pending in the record, and the
// next move retries exactly those files: others still move while one keeps failing, nothing is
// copied when only files are left to mend, and a pending thread that is gone is forgotten. A
// file that no record names pending is not looked at, even when it names another provider.
TEST_F(ChatStore, PendingRolloutFilesAreRetried) {
  addThread("a", "openai");
  addThread("b", "openai");
  addThread("c", "trovane");
  ASSERT_TRUE(writeThreadRecord(codexHome, {.moved = {{"c", "openai"}}}));
  std::string cFile = firstLine("c", "openai") + "\n";
  ASSERT_TRUE(writeFile(rolloutPath("c"), cFile));
  std::string bFile = rollout("b");
  ASSERT_TRUE(removeFile(rolloutPath("b")));
  ASSERT_TRUE(makeDirAll(rolloutPath("b"), 0755));  // cannot be replaced

  auto first = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->moved, 2);
  EXPECT_EQ(first->failed, std::vector<std::string>{rolloutPath("b")});
  // The path as JSON writes it: a Windows path's backslashes doubled.
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""),
            R"({"a":"openai","b":"openai","c":"openai","pendingRollouts":{"b":)" +
                json::writeCompact(rolloutPath("b")) + "}}");
  EXPECT_EQ(CodexThreadsToMove(codexHome, true).value_or(-1), 0);

  // Still held: the new thread moves, the file stays pending.
  addThread("d", "openai");
  auto second = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->moved, 1);
  EXPECT_EQ(second->mended, 0);
  EXPECT_EQ(second->failed, std::vector<std::string>{rolloutPath("b")});
  EXPECT_EQ(readThreadRecord(codexHome).pending, (PendingRollouts{{"b", rolloutPath("b")}}));
  EXPECT_EQ(rollout("d"), firstLine("d", "trovane") + "\n{\"model_provider\":\"later\"}\n");

  // Let go: only the file is mended, without a copy of the database.
  ASSERT_TRUE(removeAll(rolloutPath("b")));
  ASSERT_TRUE(writeFile(rolloutPath("b"), bFile));
  ThreadRecord record = readThreadRecord(codexHome);
  record.pending.emplace("gone", joinPath(codexHome, "gone.jsonl"));
  ASSERT_TRUE(writeThreadRecord(codexHome, record));
  std::string freshCopies = joinPath(backups.str(), "later");
  auto third = MoveCodexThreads(codexHome, freshCopies, true);
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(third->moved, 0);
  EXPECT_EQ(third->mended, 1);
  EXPECT_TRUE(third->failed.empty());
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(freshCopies)));
  EXPECT_EQ(rollout("b"), firstLine("b", "trovane") + "\n{\"model_provider\":\"later\"}\n");
  EXPECT_EQ(readFile(movedThreadsFile(codexHome)).value_or(""),
            R"({"a":"openai","b":"openai","c":"openai","d":"openai"})");
  EXPECT_EQ(rollout("c"), cFile);  // not ours to mend, and not read

  // The way back takes the files that way too.
  ASSERT_TRUE(removeFile(rolloutPath("a")));
  ASSERT_TRUE(makeDirAll(rolloutPath("a"), 0755));
  auto back = MoveCodexThreads(codexHome, copyDir, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->failed, std::vector<std::string>{rolloutPath("a")});
  EXPECT_EQ(readThreadRecord(codexHome), (ThreadRecord{.pending = {{"a", rolloutPath("a")}}}));
  ASSERT_TRUE(removeAll(rolloutPath("a")));
  ASSERT_TRUE(writeFile(rolloutPath("a"), firstLine("a", "trovane") + "\n"));
  auto again = MoveCodexThreads(codexHome, copyDir, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->mended, 1);
  EXPECT_EQ(rollout("a"), firstLine("a", "openai") + "\n");
  EXPECT_EQ(readThreadRecord(codexHome), ThreadRecord{});
}

// After a reset the moved threads are forgotten but the files still to mend are not.
TEST_F(ChatStore, ForgettingKeepsThePendingFiles) {
  ASSERT_TRUE(forgetMovedThreads(codexHome));  // no record: nothing to do
  ASSERT_TRUE(writeThreadRecord(codexHome, {.moved = {{"a", "openai"}}}));
  ASSERT_TRUE(forgetMovedThreads(codexHome));
  EXPECT_FALSE(std::filesystem::exists(pathFromUTF8(movedThreadsFile(codexHome))));
  ASSERT_TRUE(
      writeThreadRecord(codexHome, {.moved = {{"a", "openai"}}, .pending = {{"b", "/r/b.jsonl"}}}));
  ASSERT_TRUE(forgetMovedThreads(codexHome));
  EXPECT_EQ(readThreadRecord(codexHome), (ThreadRecord{.pending = {{"b", "/r/b.jsonl"}}}));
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

// A moved chat keeps every line but those sealed for the old account: the reasoning items and
// the compacted history, which Codex would send back and another account's requests refuse.
// The first line names the new provider; every other byte stays; the lines taken out are listed
// with their numbers, and moving the file again takes nothing more.
TEST(RolloutMove, TakesOutOnlyTheSealedLines) {
  using testing::rolloutMessageLine, testing::rolloutReasoningLine;
  std::string first = testing::rolloutFirstLine("t", "mine");
  std::string question = rolloutMessageLine(1, "user", "Запомни: фиалка");
  // A user who pastes a rollout line into the chat: the member is there, escaped, in a message.
  std::string pasted = rolloutMessageLine(2, "user", R"({"encrypted_content":"gAAAA1"})");
  std::string reasoning = rolloutReasoningLine(3, "gAAAAAsealed3");
  std::string answer = rolloutMessageLine(4, "assistant", "Запомнил");
  std::string event =
      R"({"type":"event_msg","payload":{"type":"x","encrypted_content":"gAAAAAevent"}})";
  std::string unsealed = R"({"type":"response_item","payload":{"type":"reasoning","id":"rs_9",)"
                         R"("summary":[],"encrypted_content":""}})";
  std::string notJSON = R"({"type":"response_item","payload":{"encrypted_content":"gAAAAA)";
  std::string compacted = testing::rolloutCompactedLine(9, "Запомни: фиалка", "gAAAAAsealed9");
  std::string plainCompacted = R"({"type":"compacted","payload":{"message":"итог",)"
                               R"("replacement_history":[]}})";
  std::string lastReasoning = rolloutReasoningLine(11, "gAAAAAsealed11");

  std::string before = first + "\n" + question + "\n" + pasted + "\n" + reasoning + "\n" + answer +
                       "\n" + event + "\n" + unsealed + "\r\n" + notJSON + "\n" + compacted + "\n" +
                       plainCompacted + "\n" + lastReasoning;
  std::optional<RolloutMove> moved = rolloutMovedTo(before, "trovane");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->data, *rolloutWithProvider(first, "trovane") + "\n" + question + "\n" + pasted +
                             "\n" + answer + "\n" + event + "\n" + unsealed + "\r\n" + notJSON +
                             "\n" + plainCompacted + "\n");
  EXPECT_EQ(moved->removed, (std::vector<RemovedLine>{{4, reasoning, SealedLine::reasoning},
                                                      {9, compacted, SealedLine::history},
                                                      {11, lastReasoning, SealedLine::reasoning}}));

  // Moved on again: only the first line changes. Moved to where it is: nothing.
  std::optional<RolloutMove> again = rolloutMovedTo(moved->data, "openai");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->data, *rolloutWithProvider(moved->data, "openai"));
  EXPECT_TRUE(again->removed.empty());
  EXPECT_FALSE(rolloutMovedTo(moved->data, "trovane").has_value());
  // A file that names the provider already was moved there before (or made there).
  EXPECT_FALSE(rolloutMovedTo(before, "mine").has_value());

  // A first line without the member: only the sealed lines go.
  std::optional<RolloutMove> nameless = rolloutMovedTo("{}\n" + reasoning + "\n" + answer, "x");
  ASSERT_TRUE(nameless.has_value());
  EXPECT_EQ(nameless->data, "{}\n" + answer);
  EXPECT_FALSE(rolloutMovedTo("{}\n" + answer + "\n", "x").has_value());
  EXPECT_FALSE(rolloutMovedTo(reasoning, "x").has_value());  // the first line always stays
  EXPECT_EQ(rolloutMovedTo(first, "x")->data, *rolloutWithProvider(first, "x"));
}

// The lines taken out are kept beside the database copy, a file per thread, each with the
// thread's id, the rollout file and its line number; a compacted history counts apart.
TEST_F(ChatStore, SealedLinesAreKeptBesideTheDatabaseCopy) {
  std::string reasoning = testing::rolloutReasoningLine(2, "gAAAAAsealed2");
  std::string compacted = testing::rolloutCompactedLine(4, "Вопрос", "gAAAAAsealed4");
  std::string message = testing::rolloutMessageLine(3, "assistant", "Ответ");
  addThread("a", "openai");
  addThread("b", "openai");
  addThread("c", "openai");
  ASSERT_TRUE(writeFile(rolloutPath("a"),
                        firstLine("a", "openai") + "\n" + reasoning + "\n" + message + "\n"));
  ASSERT_TRUE(writeFile(rolloutPath("b"), firstLine("b", "openai") + "\n" + message + "\n" +
                                              compacted + "\n" + reasoning + "\n"));
  std::string untouched = rollout("c");

  auto moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->moved, 3);
  EXPECT_EQ(moved->unsealed, 2);
  EXPECT_EQ(moved->history, 1);
  EXPECT_EQ(rollout("a"), firstLine("a", "trovane") + "\n" + message + "\n");
  EXPECT_EQ(rollout("b"), firstLine("b", "trovane") + "\n" + message + "\n");
  EXPECT_EQ(rollout("c"), *rolloutWithProvider(untouched, "trovane"));
  auto record = [&](const std::string& id, int line, const std::string& text) {
    return json::writeCompact(json::Object{
               {"line", line}, {"rollout", rolloutPath(id)}, {"text", text}, {"thread", id}}) +
           "\n";
  };
  std::string kept = joinPath(copyDir, "rollout-lines");
  EXPECT_EQ(readFile(joinPath(kept, "a.jsonl")).value_or(""), record("a", 2, reasoning));
  EXPECT_EQ(readFile(joinPath(kept, "b.jsonl")).value_or(""),
            record("b", 3, compacted) + record("b", 4, reasoning));
  EXPECT_FALSE(std::filesystem::exists(joinPath(kept, "c.jsonl")));

  // Back again: nothing sealed is left, so only the first lines change; and a later move into the
  // same folder adds to what it holds.
  std::string otherDir = joinPath(backups.str(), "back");
  moved = MoveCodexThreads(codexHome, otherDir, false);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->moved, 3);
  EXPECT_EQ(moved->unsealed, 0);
  EXPECT_EQ(rollout("a"), firstLine("a", "openai") + "\n" + message + "\n");
  EXPECT_FALSE(std::filesystem::exists(joinPath(otherDir, "rollout-lines")));

  ASSERT_TRUE(writeFile(rolloutPath("a"), rollout("a") + reasoning + "\n"));
  moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->unsealed, 1);
  EXPECT_EQ(readFile(joinPath(kept, "a.jsonl")).value_or(""),
            record("a", 2, reasoning) + record("a", 3, reasoning));
}

// More files than one batch replaces at once, in several folders as Codex keeps them: each
// file is whole and new, the sealed lines of each are kept, a file that cannot be replaced in a
// later batch fails alone, and no temporary file is left behind.
TEST_F(ChatStore, ManyFilesInBatches) {
  std::string reasoning = testing::rolloutReasoningLine(2, "gAAAAAsealed");
  std::vector<testing::CodexThread> threads;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1100; ++i) {
    std::string id = fmt::format("t{:04}", i);
    std::string dir = joinPath(codexHome, fmt::format("sessions/2026/01/{:02}", 1 + i / 100));
    std::string path = joinPath(dir, id + ".jsonl");
    threads.push_back({id, "openai", path});
    files.emplace(id, path);
    if (i == 1050) {
      ASSERT_TRUE(makeDirAll(path, 0755));  // cannot be replaced
      continue;
    }
    ASSERT_TRUE(makeDirAll(dir, 0755));
    ASSERT_TRUE(writeFile(path, firstLine(id, "openai") + "\n" + (i % 2 ? reasoning + "\n" : "")));
  }
  ASSERT_TRUE(testing::addCodexThreads(dbPath, threads));

  auto moved = MoveCodexThreads(codexHome, copyDir, true);
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->moved, 1100);
  EXPECT_EQ(moved->failed, std::vector<std::string>{files["t1050"]});
  EXPECT_EQ(moved->unsealed, 550);
  for (const auto& [id, path] : files) {
    if (id == "t1050") continue;
    EXPECT_EQ(readFile(path).value_or(""), firstLine(id, "trovane") + "\n") << id;
    EXPECT_EQ(std::filesystem::exists(joinPath(copyDir, "rollout-lines/" + id + ".jsonl")),
              id.back() % 2 == 1)
        << id;
  }
  EXPECT_EQ(readThreadRecord(codexHome).pending, (PendingRollouts{{"t1050", files["t1050"]}}));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(backups.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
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
