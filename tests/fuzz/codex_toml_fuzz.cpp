// Fuzzes Codex's config.toml line editor. ApplyCodex applied to its own output changes nothing;
// after ApplyCodex then RevertCodex every line of the user's that is not ours is still there, as
// often as it was; the applied file reads as connected to the gateway; and what the editor
// writes has the file's line ends throughout, never a mix.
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

// The lines of what the editor wrote, exactly as they stand but for the CR of a CR LF.
std::vector<std::string> writtenLines(std::string_view file) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= file.size();) {
    size_t end = std::min(file.find('\n', at), file.size());
    std::string_view line = file.substr(at, end - at);
    if (end < file.size() && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    at = end + 1;
  }
  return out;
}

// Whether the first line of `file` ends with CR LF.
bool firstCRLF(std::string_view file) {
  size_t lf = file.find('\n');
  return lf != std::string_view::npos && lf > 0 && file[lf - 1] == '\r';
}

// Whether every line break of `written` is CR LF (`crlf`) or none is.
bool uniformLineEnds(std::string_view written, bool crlf) {
  for (size_t i = 0; i < written.size(); ++i)
    if (written[i] == '\n' && (i > 0 && written[i - 1] == '\r') != crlf) return false;
  return true;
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

  fuzz::expect(uniformLineEnds(applied, firstCRLF(file)), "the line ends are not the file's",
               applied);

  RevertedCodex reverted = RevertCodex(applied, file, true);
  fuzz::expect(uniformLineEnds(reverted.data, firstCRLF(applied)),
               "the restored line ends are not the file's", reverted.data);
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
