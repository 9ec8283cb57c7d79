#include "codex_store.h"

#include <fmt/format.h>

#include "base/json.h"
#include "os/sqlite.h"

namespace trovane::testing {

namespace {

Status runAll(sqlite::Statement& stmt) {
  while (TRY(stmt.step())) {
  }
  return {};
}

}  // namespace

Status makeCodexStateDB(const std::string& path) {
  sqlite::Database db = TRY(sqlite::Database::create(path));
  return db.exec(
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, model_provider TEXT, "
      "title TEXT)");
}

Status addCodexThreads(const std::string& dbPath, const std::vector<CodexThread>& threads) {
  sqlite::Database db = TRY(sqlite::Database::open(dbPath, std::chrono::milliseconds(0)));
  TRY(db.exec("BEGIN"));
  {
    // NULL comes from the SQL text: the wrapper binds text only.
    sqlite::Statement both = TRY(db.prepare("INSERT INTO threads VALUES (?, ?, ?, 'title')"));
    sqlite::Statement noProvider =
        TRY(db.prepare("INSERT INTO threads VALUES (?, ?, NULL, 'title')"));
    sqlite::Statement noRollout =
        TRY(db.prepare("INSERT INTO threads VALUES (?, NULL, ?, 'title')"));
    for (const CodexThread& t : threads) {
      sqlite::Statement& stmt = !t.provider ? noProvider : !t.rollout ? noRollout : both;
      TRY(stmt.bind(1, t.id));
      if (t.provider && t.rollout) {
        TRY(stmt.bind(2, *t.rollout));
        TRY(stmt.bind(3, *t.provider));
      } else {
        TRY(stmt.bind(2, t.provider ? *t.provider : t.rollout.value_or("")));
      }
      TRY(runAll(stmt));
      stmt.reset();
    }
  }
  return db.exec("COMMIT");
}

ErrorOr<CodexProviders> readCodexProviders(const std::string& dbPath) {
  sqlite::Database db = TRY(sqlite::Database::open(dbPath, std::chrono::milliseconds(0)));
  sqlite::Statement stmt = TRY(db.prepare("SELECT id, model_provider, title FROM threads"));
  CodexProviders out;
  while (TRY(stmt.step())) {
    out.byId[stmt.text(0).value_or("")] = stmt.text(1);
    if (stmt.text(2) != "title") out.titlesKept = false;
  }
  return out;
}

std::string rolloutFirstLine(const std::string& id, const std::string& provider) {
  return "{\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
         "{\"id\":\"" +
         id + "\",\"cwd\":\"/work\",\"originator\":\"codex_exec\",\"model_provider\":\"" +
         provider + "\"}}";
}

namespace {

std::string lineHead(int ordinal, std::string_view type) {
  return fmt::format(R"({{"timestamp":"2026-01-01T00:00:{:02}.000Z","ordinal":{},"type":"{}",)",
                     ordinal % 60, ordinal, type);
}

}  // namespace

std::string rolloutMessageLine(int ordinal, const std::string& role, const std::string& text) {
  std::string kind = role == "assistant" ? "output_text" : "input_text";
  return lineHead(ordinal, "response_item") + R"("payload":{"type":"message","role":")" + role +
         R"(","content":[{"type":")" + kind + R"(","text":)" +
         json::writeCompact(json::Value(text)) + "}]}}";
}

std::string rolloutReasoningLine(int ordinal, const std::string& seal) {
  return lineHead(ordinal, "response_item") +
         fmt::format(R"("payload":{{"type":"reasoning","id":"rs_{}","summary":[],"content":null,)"
                     R"("encrypted_content":"{}","internal_chat_message_metadata_passthrough":)"
                     R"({{"turn_id":"turn-1"}}}},"metadata":{{"history_sequence":{},)"
                     R"("sampled_through_sequence":{},"client_authored":false}}}})",
                     ordinal, seal, ordinal, ordinal - 1);
}

std::string rolloutCompactedLine(int ordinal, const std::string& question,
                                 const std::string& seal) {
  return lineHead(ordinal, "compacted") +
         R"("payload":{"message":"","replacement_history":[{"type":"message","role":"user",)"
         R"("content":[{"type":"input_text","text":)" +
         json::writeCompact(json::Value(question)) +
         R"(}]},{"type":"compaction","id":"cmp_1","encrypted_content":")" + seal +
         R"("}],"window_number":1}})";
}

}  // namespace trovane::testing
