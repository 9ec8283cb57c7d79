// Fuzzes the cleaning of pasted keys: a key that comes out is bare (the prefix, then only key
// characters), is found inside what was pasted, and cleans to itself.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "setup/endpoints.h"
#include "setup/keytext.h"

namespace trovane {
namespace {

void check(std::string_view in) {
  ErrorOr<std::string> key = CleanKey(in);
  if (!key) {
    fuzz::expect(!key.error().text().empty(), "a refusal without a message");
    return;
  }
  fuzz::expect(key->starts_with(kKeyPrefix), "a key without the prefix", *key);
  fuzz::expect(key->size() >= kKeyPrefix.size() + 8, "a key too short", *key);
  for (char c : std::string_view(*key).substr(kKeyPrefix.size()))
    fuzz::expect((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-',
                 "a key with a foreign character", *key);
  fuzz::expect(in.find(*key) != std::string_view::npos, "a key that was not pasted", *key);
  ErrorOr<std::string> again = CleanKey(*key);
  fuzz::expect(again && *again == *key, "a clean key does not clean to itself", *key);
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovane::check(trovane::fuzz::text(data, size));
  return 0;
}
