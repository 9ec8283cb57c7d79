// Fuzzes the rewrite of a rollout file's first line: only the provider's value changes, a first
// line that was JSON stays JSON and names the new provider, the rest of the file keeps every byte,
// and a second rewrite to the same provider changes nothing. And the move of a whole rollout:
// only sealed lines after the first go, each listed with its number so that putting them back
// gives the file with its first line rewritten; none is left; moving it again changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz.h"
#include "tools/codex/codex_rollout.h"

namespace trovane {
namespace {

// Whether `line` is one JSON value with nothing but white space after it.
bool wholeJSON(std::string_view line) {
  size_t used = 0;
  auto v = json::parse(line, &used);
  return v && line.find_first_not_of(" \t\r", used) == std::string_view::npos;
}

std::string withFinalLF(std::string s) {
  if (!s.ends_with('\n')) s += '\n';
  return s;
}

void checkMove(const std::string& data, const std::string& provider) {
  std::optional<RolloutMove> moved = rolloutMovedTo(data, provider);
  std::optional<std::string> named = rolloutWithProvider(data, provider);
  if (!moved) {
    fuzz::expect(!named, "a provider to name, and no move", data);
    return;
  }
  std::vector<std::string_view> lines = splitOn(moved->data, '\n');
  for (size_t i = 1; i < lines.size(); ++i)
    fuzz::expect(sealedLine(lines[i]) == SealedLine::none, "a sealed line stayed", lines[i]);
  std::vector<std::string> back(lines.begin(), lines.end());
  size_t previous = 1;
  for (const RemovedLine& line : moved->removed) {
    fuzz::expect(line.number > previous && line.number - 1 <= back.size(), "a line number is off",
                 line.text);
    fuzz::expect(sealedLine(line.text) == line.kind && line.kind != SealedLine::none,
                 "a line went that was not sealed", line.text);
    back.insert(back.begin() + static_cast<std::ptrdiff_t>(line.number - 1), line.text);
    previous = line.number;
  }
  std::string joined;
  for (size_t i = 0; i < back.size(); ++i) joined += (i ? "\n" : "") + back[i];
  fuzz::expect(withFinalLF(joined) == withFinalLF(named.value_or(data)),
               "the lines put back do not give the file", moved->data);
  fuzz::expect(!rolloutMovedTo(moved->data, provider), "a second move changed the file",
               moved->data);
}

void check(FuzzedDataProvider& in) {
  std::string provider = in.ConsumeRandomLengthString(32);
  std::string data = in.ConsumeRemainingBytesAsString();
  checkMove(data, provider);
  std::optional<std::string> out = rolloutWithProvider(data, provider);
  if (!out) return;

  size_t oldEnd = data.find('\n'), newEnd = out->find('\n');
  fuzz::expect((oldEnd == std::string::npos) == (newEnd == std::string::npos) &&
                   (oldEnd == std::string::npos || data.substr(oldEnd) == out->substr(newEnd)),
               "the lines after the first changed", *out);
  std::string_view before = std::string_view(data).substr(0, oldEnd);
  std::string_view after = std::string_view(*out).substr(0, newEnd);
  std::string member = "\"model_provider\":" + json::writeCompact(json::Value(provider));
  fuzz::expect(after.find(member) != std::string_view::npos, "the provider is not named", *out);
  if (wholeJSON(before)) fuzz::expect(wholeJSON(after), "a JSON first line was broken", *out);
  fuzz::expect(!rolloutWithProvider(*out, provider), "a second rewrite changed the file", *out);
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  trovane::check(in);
  return 0;
}
