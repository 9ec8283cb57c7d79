#include "setup/installer_output.h"

#include <array>
#include <charconv>
#include <regex>

namespace trovane {

namespace {
constexpr size_t kMaxWingetLine = 64 * 1024;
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
  return static_cast<int64_t>(value);
}

void readWingetProgressAs(const ReadFn& read, Reporter& reporter, const std::string& label) {
  static const std::regex sizes(R"(([0-9.]+)\s*(KB|MB|GB)\s*/\s*([0-9.]+)\s*(KB|MB|GB))");
  static const std::regex percent(R"((\d{1,3})\s*%)");
  auto report = [&](const std::string& line) {
    if (line.empty()) return;
    std::smatch m;
    if (std::regex_search(line, m, sizes)) {
      int64_t total = sizeBytes(m.str(3), m.str(4));
      if (total > 0) reporter.Progress(sizeBytes(m.str(1), m.str(2)), total, label);
    } else if (std::regex_search(line, m, percent)) {
      if (int n = std::stoi(m.str(1)); n <= 100) reporter.Progress(n, -100, label);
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
