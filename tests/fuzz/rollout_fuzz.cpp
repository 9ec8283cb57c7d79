// Fuzzes the rewrite of a rollout file's first line: only the provider's value changes, a first
// line that was JSON stays JSON and names the new provider, the rest of the file keeps every byte,
// and a second rewrite to the same provider changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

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

void check(FuzzedDataProvider& in) {
  std::string provider = in.ConsumeRandomLengthString(32);
  std::string data = in.ConsumeRemainingBytesAsString();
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
