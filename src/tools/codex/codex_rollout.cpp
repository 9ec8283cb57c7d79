#include "tools/codex/codex_rollout.h"

#include "base/json.h"

namespace trovane {

namespace {

constexpr std::string_view kProviderMember = "\"model_provider\":\"";

// Where the JSON string that starts at `from` (after its opening quote) ends: the index of its
// closing quote, escaped quotes skipped.
std::optional<size_t> stringEnd(std::string_view line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    if (line[i] == '\\')
      ++i;
    else if (line[i] == '"')
      return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rolloutWithProvider(std::string_view data, std::string_view provider) {
  std::string_view firstLine = data.substr(0, data.find('\n'));
  size_t at = firstLine.find(kProviderMember);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<size_t> close = stringEnd(firstLine, at + kProviderMember.size());
  if (!close) return std::nullopt;

  std::string member = "\"model_provider\":" + json::writeCompact(json::Value(provider));
  if (data.substr(at, *close + 1 - at) == member) return std::nullopt;
  std::string out(data);
  out.replace(at, *close + 1 - at, member);
  return out;
}

}  // namespace trovane
