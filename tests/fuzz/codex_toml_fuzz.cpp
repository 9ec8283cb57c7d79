// Fuzzes Codex's config.toml line editor. ApplyCodex applied to its own output changes nothing;
// after ApplyCodex then RevertCodex every line of the user's that is not ours is still there, as
// often as it was; and the applied file reads as connected to the gateway.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz.h"
#include "tools/codex/codex.h"

namespace trovane {
namespace {

// How often each line occurs, blank lines left out (the editor may add or drop those).
std::map<std::string, int> lineCounts(const std::vector<std::string>& lines) {
  std::map<std::string, int> out;
  for (const std::string& line : lines)
    if (line.find_first_not_of(" \t") != std::string::npos) ++out[line];
  return out;
}

// The user's lines that are not ours: neither a managed top-level key nor in our tables.
std::vector<std::string> notOurs(std::string_view file) {
  TOMLParts parts = splitTOML(file);
  std::vector<std::string> out;
  for (const std::string& line : parts.head) {
    std::string key = tomlKey(line);
    if (key != "model" && key != "model_provider" && key != "sandbox_mode" &&
        key != "approval_policy")
      out.push_back(line);
  }
  for (const auto& table : parts.tables)
    if (!isOurCodexTable(table.front())) out.insert(out.end(), table.begin(), table.end());
  return out;
}

// The lines of what the editor wrote (LF only), exactly as they stand.
std::vector<std::string> writtenLines(std::string_view file) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= file.size();) {
    size_t end = std::min(file.find('\n', at), file.size());
    out.emplace_back(file.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void check(FuzzedDataProvider& in) {
  std::string base = in.ConsumeRandomLengthString(64);
  std::string key = in.ConsumeRandomLengthString(64);
  std::string model = in.ConsumeRandomLengthString(64);
  std::string file = in.ConsumeRemainingBytesAsString();

  std::string applied = ApplyCodex(file, base, key, model);
  fuzz::expect(ApplyCodex(applied, base, key, model) == applied,
               "ApplyCodex changes its own output", applied);
  CodexState state = codexStateOf(applied);
  fuzz::expect(state.channel == "key" && state.hasKey, "the applied file does not select us",
               applied);

  RevertedCodex reverted = RevertCodex(applied, file, true);
  std::map<std::string, int> after = lineCounts(writtenLines(reverted.data));
  for (const auto& [line, count] : lineCounts(notOurs(file)))
    fuzz::expect(after[line] >= count, "a line of the user's was lost", line + "\n----\n" + file);
  fuzz::expect(!reverted.remove, "a file that existed is to be removed");
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  trovane::check(in);
  return 0;
}
