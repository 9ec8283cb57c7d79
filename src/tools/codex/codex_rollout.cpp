/*
 * Rewrites the text of a Codex rollout, a file of JSON lines, without touching the disk or the
 * database. The first line is edited by text search and splicing, so its other bytes survive
 * unchanged, while a later line is parsed only when it contains the sealed member's name. The move
 * joins both steps: it renames the provider in the first line, then scans the rest once, copying
 * the kept stretches and collecting the removed lines. No state lasts between calls, and the
 * results own their bytes.
 */
#include "tools/codex/codex_rollout.h"

#include <algorithm>

#include "base/json.h"

namespace trovane {

namespace {

// Matches compact JSON only: with a space after the colon the member is not found, and the line
// counts as naming no provider.
constexpr std::string_view kProviderMember = "\"model_provider\":\"";

// Where the JSON string that starts at `from` (after its opening quote) ends: the index of its
// closing quote, escaped quotes skipped.
std::optional<size_t> stringEnd(std::string_view line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    // The backslash and the character after it are skipped together. In `a\"b"` from 0, the quote
    // at 2 is passed over and 4 is returned.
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

  // The name goes through the JSON writer, so a quote or backslash in it cannot end the string
  // early.
  std::string member = "\"model_provider\":" + json::writeCompact(json::Value(provider));
  if (data.substr(at, *close + 1 - at) == member) return std::nullopt;
  std::string out(data);
  // The first line starts at byte 0 of the data, so its offsets hold in the copy too. For
  // `{"model_provider":"openai"}`, `at` is 1, the closing quote is at 25, and 25 bytes are
  // replaced.
  out.replace(at, *close + 1 - at, member);
  return out;
}

namespace {

constexpr std::string_view kSealMember = "\"encrypted_content\"";

// Whether a non-empty "encrypted_content" text sits anywhere in `value`.
bool holdsSeal(const json::Value& value) {
  if (const json::Array* items = value.array()) return std::ranges::any_of(*items, holdsSeal);
  const json::Object* members = value.object();
  if (!members) return false;
  for (const auto& [name, member] : *members) {
    const std::string* text = member.string();
    if (name == "encrypted_content" && text && !text->empty()) return true;
    // An empty or non-text member of that name does not end the search; deeper values and later
    // members are still tried.
    if (holdsSeal(member)) return true;
  }
  return false;
}

}  // namespace

SealedLine sealedLine(std::string_view line) {
  // Most lines never name the member; those are not parsed.
  if (line.find(kSealMember) == std::string_view::npos) return SealedLine::none;
  size_t used = 0;
  auto value = json::parse(line, &used);
  // A line that does not parse, or has more than blanks after its value, counts as unsealed, so a
  // move leaves it in place.
  if (!value || line.find_first_not_of(" \t\r", used) != std::string_view::npos)
    return SealedLine::none;
  std::string type = value->getString("type");
  const json::Value* payload = value->find("payload");
  if (!payload || (type != "response_item" && type != "compacted") || !holdsSeal(*payload))
    return SealedLine::none;
  return type == "response_item" && payload->getString("type") == "reasoning"
             ? SealedLine::reasoning
             : SealedLine::history;
}

std::optional<RolloutMove> rolloutMovedTo(std::string_view data, std::string_view provider) {
  size_t firstEnd = data.find('\n');
  std::string_view firstLine = data.substr(0, firstEnd);
  std::optional<std::string> named = rolloutWithProvider(firstLine, provider);
  size_t member = firstLine.find(kProviderMember);
  // rolloutWithProvider gives nullopt both for a missing member and for a name that already
  // matches. This tells them apart: only the second ends the move, while a file without the member
  // can still lose its sealed lines.
  bool namesOne = member != std::string_view::npos &&
                  stringEnd(firstLine, member + kProviderMember.size()).has_value();
  if (namesOne && !named) return std::nullopt;  // it names `provider` already

  RolloutMove out;
  out.data = named ? *named : std::string(firstLine);
  if (firstEnd == std::string_view::npos) {
    if (!named) return std::nullopt;
    return out;
  }
  out.data += '\n';
  size_t copied = firstEnd + 1, number = 2;  // the first byte not yet copied, and its line
  for (size_t at = copied;;) {
    size_t hit = data.find(kSealMember, at);
    if (hit == std::string_view::npos) break;
    size_t start = data.rfind('\n', hit) + 1;  // the first line's LF is before any hit here
    size_t end = data.find('\n', hit);
    std::string_view line = data.substr(start, end == std::string_view::npos ? end : end - start);
    // The search resumes at the next line, so a line with several hits is judged once.
    at = end == std::string_view::npos ? data.size() : end + 1;
    SealedLine kind = sealedLine(line);
    if (kind == SealedLine::none) continue;
    number += static_cast<size_t>(std::count(data.begin() + copied, data.begin() + start, '\n'));
    out.data.append(data.substr(copied, start - copied));
    out.removed.push_back(RemovedLine{.number = number, .text = std::string(line), .kind = kind});
    copied = at;
    ++number;
  }
  if (!named && out.removed.empty()) return std::nullopt;
  out.data.append(data.substr(copied));
  return out;
}

}  // namespace trovane
