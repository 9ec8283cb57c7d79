// Fuzzes the zip reader on an archive in memory: a damaged archive is an error, never a read out
// of bounds, and a member read to its end without an error has the size its entry names.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/zip.h"
#include "fuzz.h"

namespace trovane {
namespace {

class MemorySource : public zip::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  ErrorOr<size_t> readAt(uint64_t offset, std::span<char> buf) override {
    if (offset >= bytes_.size()) return size_t{0};
    size_t n = std::min<uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
  }
  ErrorOr<uint64_t> size() override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Members unpack to at most this much each; a bomb is cut short, not followed.
constexpr uint64_t kReadLimit = 4 << 20;

void check(std::string_view bytes) {
  auto archive = zip::Archive::open(std::make_shared<MemorySource>(bytes));
  if (!archive) return;
  for (const zip::Entry& e : archive->entries()) {
    const zip::Entry* found = archive->find(e.name);
    fuzz::expect(found && found->name == e.name, "find misses an entry", e.name);
    fuzz::expect(found <= &e, "find gives a later entry of the same name", e.name);
  }
  size_t opened = 0;
  for (const zip::Entry& e : archive->entries()) {
    if (++opened > 16) break;
    auto member = archive->openMember(e);
    if (!member) continue;
    char buf[4096];
    uint64_t total = 0;
    for (;;) {
      auto n = member->read(buf);
      if (!n) break;
      fuzz::expect(*n <= sizeof buf, "a read longer than its buffer");
      if (*n == 0) {
        fuzz::expect(total == e.size, "a member ended without error at another size", e.name);
        break;
      }
      total += *n;
      fuzz::expect(total <= e.size, "a member gave more than its size", e.name);
      if (total > kReadLimit) break;
    }
  }
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trovane::check(trovane::fuzz::text(data, size));
  return 0;
}
