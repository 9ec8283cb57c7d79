// Fuzzes the reading and comparison of version texts: what splitVersion reads (an unreadable
// text as 0.0.0-dev), written back, reads the same; NewerVersion is a strict order (never both
// ways, never a version over itself, transitive).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "base/version.h"
#include "fuzz.h"

namespace trovane {
namespace {

std::string written(const Version& v) {
  std::string out =
      std::to_string(v.nums[0]) + "." + std::to_string(v.nums[1]) + "." + std::to_string(v.nums[2]);
  return v.pre.empty() ? out : out + "-" + v.pre;
}

void check(FuzzedDataProvider& in) {
  std::string a = in.ConsumeRandomLengthString(40);
  std::string b = in.ConsumeRandomLengthString(40);
  std::string c = in.ConsumeRemainingBytesAsString();

  for (const std::string* text : {&a, &b, &c}) {
    Version v = splitVersion(*text);
    Version again = splitVersion(written(v));
    fuzz::expect(again.nums == v.nums && again.pre == v.pre, "a version reads back otherwise",
                 *text + "\n" + written(v));
    fuzz::expect(!NewerVersion(*text, *text), "a version newer than itself", *text);
  }
  fuzz::expect(!(NewerVersion(a, b) && NewerVersion(b, a)), "each newer than the other",
               a + "\n" + b);
  if (NewerVersion(a, b) && NewerVersion(b, c))
    fuzz::expect(NewerVersion(a, c), "newer is not transitive", a + "\n" + b + "\n" + c);
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  trovane::check(in);
  return 0;
}
