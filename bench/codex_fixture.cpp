#include "codex_fixture.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/json.h"
#include "codex_store.h"
#include "os/files.h"

namespace trovane::bench {

namespace {

// Text of about `bytes` bytes that looks like prose or program output, not one repeated byte.
std::string filler(size_t bytes, std::string_view words) {
  std::string out;
  while (out.size() < bytes) out.append(words);
  out.resize(bytes);
  return out;
}

std::string lineHead(int ordinal, std::string_view type) {
  return fmt::format(R"({{"timestamp":"2026-01-01T00:01:{:02}.000Z","type":"{}",)", ordinal % 60,
                     type);
}

// A turn's tool call and its output, as Codex keeps them.
std::string toolCallLines(int ordinal, size_t outputBytes) {
  std::string call = fmt::format("call_{:024}", ordinal);
  return lineHead(ordinal, "response_item") +
         R"("payload":{"type":"function_call","name":"shell","arguments":)" +
         json::writeCompact(
             json::Value(std::string(R"({"command":["bash","-lc","rg -n \"TODO\" src"]})"))) +
         R"(,"call_id":")" + call + "\"}}\n" + lineHead(ordinal, "response_item") +
         R"("payload":{"type":"function_call_output","call_id":")" + call + R"(","output":)" +
         json::writeCompact(json::Value(
             filler(outputBytes, "src/app/console.cpp:118:  // TODO: keep the order\n"))) +
         "}}";
}

// A reasoning item that carries only its summary: nothing in it is sealed.
std::string summaryReasoningLine(int ordinal, size_t bytes) {
  return lineHead(ordinal, "response_item") +
         R"("payload":{"type":"reasoning","summary":[{"type":"summary_text","text":)" +
         json::writeCompact(json::Value(filler(bytes, "Проверю порядок записи файлов. "))) +
         R"(}],"content":null}})";
}

}  // namespace

ErrorOr<CodexHome> makeCodexHome(const std::string& home, const CodexChats& chats) {
  std::string padding(chats.firstLineBytes > 300 ? chats.firstLineBytes - 300 : 0, 'x');
  // The chat after the first line: a question, then the turns.
  std::string chat =
      "{\"type\":\"turn_context\"}\n" +
      testing::rolloutMessageLine(1, "user", filler(chats.itemBytes / 4, "Почему? ")) + "\n";
  CodexHome out;
  for (size_t n = 0; n < chats.turns; ++n) {
    int ordinal = static_cast<int>(2 + 3 * n);
    if (n % 2 == 0) {
      // A sealed item's text is base64, a third longer than what it seals.
      chat +=
          testing::rolloutReasoningLine(ordinal, "gAAAAA" + filler(chats.itemBytes, "Zm9vYmFy")) +
          "\n";
      ++out.sealed;
    } else {
      chat += summaryReasoningLine(ordinal, chats.itemBytes) + "\n";
    }
    chat += toolCallLines(ordinal + 1, chats.itemBytes) + "\n" +
            testing::rolloutMessageLine(ordinal + 2, "assistant",
                                        filler(chats.itemBytes, "Готово: порядок сохранён. ")) +
            "\n";
  }
  std::vector<testing::CodexThread> rows;
  for (size_t i = 0; i < chats.threads; ++i) {
    std::string id = fmt::format("019a{:08x}-0000-7000-8000-{:012x}", i, i);
    // A folder per day, a few dozen chats in each.
    size_t day = i / 30;
    std::string dir = joinPath(home, fmt::format("sessions/{}/{:02}/{:02}", 2024 + day / 372,
                                                 1 + day / 31 % 12, 1 + day % 31));
    std::string rollout = joinPath(dir, "rollout-" + id + ".jsonl");
    std::string first = testing::rolloutFirstLine(id, "openai");
    first.insert(first.size() - 2, ",\"instructions\":\"" + padding + "\"");
    if (i % 30 == 0) TRY(makeDirAll(dir, 0755));
    TRY(writeFile(rollout, first + "\n" + chat));
    out.fileBytes = first.size() + 1 + chat.size();
    rows.push_back({id, "openai", rollout});
  }
  std::string db = joinPath(home, "state_5.sqlite");
  TRY(testing::makeCodexStateDB(db));
  TRY(testing::addCodexThreads(db, rows));
  return out;
}

}  // namespace trovane::bench
