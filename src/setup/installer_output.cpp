#include "setup/installer_output.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

namespace trovane {

namespace {

constexpr size_t kMaxWingetLine = 64 * 1024;

// Winget's figures are found by hand rather than with std::regex, whose matcher recurses once
// per character and overflows a thread's stack on a long line.

bool digit(char c) {
  return c >= '0' && c <= '9';
}

bool digitOrDot(char c) {
  return digit(c) || c == '.';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\v' || s[i] == '\f')) ++i;
  return i;
}

// A size at `i`: digits and dots, optional space, then KB, MB or GB.
struct Figure {
  std::string_view number, unit;
  size_t end;
};
std::optional<Figure> figureAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && digitOrDot(s[j])) ++j;
  if (j == i) return std::nullopt;
  size_t k = skipSpace(s, j);
  std::string_view unit = s.substr(k, 2);
  if (unit != "KB" && unit != "MB" && unit != "GB") return std::nullopt;
  return Figure{s.substr(i, j - i), unit, k + 2};
}

// The first "12.5 MB / 100 MB" of the line, as done and total bytes. Only the start of a run of
// digits and dots can begin one: a start inside the run meets the same text after it.
std::optional<std::pair<int64_t, int64_t>> sizesIn(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (!digitOrDot(line[i]) || (i > 0 && digitOrDot(line[i - 1]))) continue;
    std::optional<Figure> done = figureAt(line, i);
    if (!done) continue;
    size_t slash = skipSpace(line, done->end);
    if (slash >= line.size() || line[slash] != '/') continue;
    std::optional<Figure> total = figureAt(line, skipSpace(line, slash + 1));
    if (!total) continue;
    return std::pair(sizeBytes(done->number, done->unit), sizeBytes(total->number, total->unit));
  }
  return std::nullopt;
}

// The first "45%" of the line: one to three digits, optional space, a percent sign.
std::optional<int> percentIn(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    size_t n = 0;
    while (n < 4 && i + n < line.size() && digit(line[i + n])) ++n;
    if (n == 0 || n > 3) continue;
    size_t k = skipSpace(line, i + n);
    if (k < line.size() && line[k] == '%') {
      int value = 0;
      for (char c : line.substr(i, n)) value = value * 10 + (c - '0');
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

Status readLines(const ReadFn& read, size_t maxLine,
                 const std::function<void(std::string_view)>& line) {
  std::array<char, 4096> buf;
  std::string current;
  bool cut = false;
  for (;;) {
    auto got = read(buf);
    if (!got) {
      if (!current.empty()) line(current);
      return Fail(got.error());
    }
    if (*got == 0) break;
    for (char c : std::string_view(buf.data(), *got)) {
      if (c == '\n') {
        if (current.ends_with('\r')) current.pop_back();
        line(current);
        current.clear();
        cut = false;
      } else if (!cut) {
        current.push_back(c);
        if (current.size() > maxLine) {
          current.resize(maxLine);
          cut = true;
        }
      }
    }
  }
  if (!current.empty()) line(current);
  return {};
}

int64_t sizeBytes(std::string_view number, std::string_view unit) {
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) value = 0;
  if (unit == "KB") value *= 1024;
  if (unit == "MB") value *= 1024 * 1024;
  if (unit == "GB") value *= 1024.0 * 1024 * 1024;
  // A figure no download has is garbage, and converting it would be undefined.
  if (!(value >= 0 && value < 0x1p62)) return 0;
  return static_cast<int64_t>(value);
}

void readWingetProgressAs(const ReadFn& read, Reporter& reporter, const std::string& label) {
  auto report = [&](std::string_view line) {
    if (auto sizes = sizesIn(line)) {
      if (sizes->second > 0) reporter.Progress(sizes->first, sizes->second, label);
    } else if (auto percent = percentIn(line)) {
      if (*percent <= 100) reporter.Progress(*percent, -100, label);
    }
  };
  std::array<char, 4096> buf;
  std::string current;
  for (;;) {
    auto got = read(buf);
    if (!got || *got == 0) break;
    for (char c : std::string_view(buf.data(), *got)) {
      if (c == '\r' || c == '\n') {
        report(current);
        current.clear();
      } else if (current.size() < kMaxWingetLine) {
        current.push_back(c);  // a bar redrawn without end must not grow without end
      }
    }
  }
  report(current);
}

}  // namespace trovane
