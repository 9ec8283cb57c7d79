// Fuzzes the reading of outside installers' output, cut into pieces as the first byte says:
// winget's progress reports only sane figures, and readLines gives every line once, without its
// line break, never longer than asked.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"
#include "setup/installer_output.h"

namespace trovane {
namespace {

// Hands out `bytes` in pieces of `piece` bytes.
ReadFn pieces(std::string_view bytes, size_t piece) {
  return [bytes, piece, at = size_t{0}](std::span<char> buf) mutable -> ErrorOr<size_t> {
    size_t n = std::min({piece, buf.size(), bytes.size() - at});
    std::memcpy(buf.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
}

class ProgressCheck : public Reporter {
 public:
  void OK(const std::string&) override { fuzz::broken("OK from a progress reader"); }
  void Step(const std::string&) override { fuzz::broken("Step from a progress reader"); }
  void Warn(const std::string&) override { fuzz::broken("Warn from a progress reader"); }
  void Progress(int64_t done, int64_t total, const std::string& label) override {
    fuzz::expect(label == "Скачиваю", "the label changed", label);
    if (total == -100)
      fuzz::expect(done >= 0 && done <= 100, "a percentage out of range");
    else
      fuzz::expect(total > 0 && done >= 0, "a size that is not a size");
  }
};

void check(std::string_view bytes, size_t piece, size_t maxLine) {
  ProgressCheck reporter;
  readWingetProgressAs(pieces(bytes, piece), reporter, "Скачиваю");

  size_t lines = 0;
  Status read = readLines(pieces(bytes, piece), maxLine, [&](std::string_view line) {
    ++lines;
    fuzz::expect(line.size() <= maxLine, "a line longer than asked");
    fuzz::expect(line.find('\n') == std::string_view::npos, "a line with its line break");
  });
  fuzz::expect(read.has_value(), "reading from memory failed");
  size_t breaks = 0;
  for (char c : bytes) breaks += c == '\n';
  bool tail = !bytes.empty() && bytes.back() != '\n';
  fuzz::expect(lines == breaks + (tail ? 1 : 0), "lines lost or made up");
}

}  // namespace
}  // namespace trovane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  trovane::check(trovane::fuzz::text(data + 2, size - 2), data[0] % 64 + 1, data[1] % 128 + 1);
  return 0;
}
