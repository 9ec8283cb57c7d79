#include "setup/netwatch.h"

#include <fmt/format.h>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/tasks.h"
#include "base/text.h"

namespace trovane {

speedMeter::Sample speedMeter::tick(uint64_t cur, Clock::time_point now) {
  // An adapter went away and the sum fell: count from here rather than go negative.
  if (cur < base_) {
    base_ = cur;
    prev_ = cur;
  }
  double dt = std::chrono::duration<double>(now - prevTime_).count();
  if (dt > 0) {
    double delta = cur >= prev_ ? static_cast<double>(cur - prev_) : 0.0;
    speed_ = 0.6 * speed_ + 0.4 * delta / dt;
  }
  prev_ = cur;
  prevTime_ = now;
  return {static_cast<int64_t>(cur - base_), speed_};
}

uint64_t sumReceived(std::string_view procNetDev) {
  uint64_t sum = 0;
  size_t lineNo = 0;
  while (!procNetDev.empty()) {
    size_t eol = procNetDev.find('\n');
    std::string_view line = procNetDev.substr(0, eol);
    procNetDev = eol == std::string_view::npos ? std::string_view() : procNetDev.substr(eol + 1);
    if (lineNo++ < 2) continue;  // two header lines
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, colon)) == "lo") continue;
    auto cols = fields(line.substr(colon + 1));
    if (cols.empty()) continue;
    uint64_t rx = 0;
    auto [end, ec] = std::from_chars(cols[0].data(), cols[0].data() + cols[0].size(), rx);
    if (ec == std::errc() && end == cols[0].data() + cols[0].size()) sum += rx;
  }
  return sum;
}

std::string speedLabel(const std::string& label, double bytesPerSec) {
  return fmt::format("{} · {:.1f} МБ/с", label, bytesPerSec / 1048576.0);
}

std::function<void()> watchDownload(Reporter& reporter, std::string label, WatchOptions options) {
  uint64_t base = options.counter();
  auto start = speedMeter::Clock::now();
  // Owned by the stop function and its copies; the last copy to go stops and joins it too.
  auto watcher = std::make_shared<Tasks>();
  watcher->spawn([&reporter, label = std::move(label), options = std::move(options), base,
                  start](std::stop_token stop) {
    speedMeter meter(base, start);
    std::mutex mu;
    std::condition_variable_any wake;  // woken by the stop request only
    auto next = start;
    for (;;) {
      next += options.tick;
      {
        std::unique_lock lock(mu);
        wake.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      uint64_t cur = options.counter();
      auto now = speedMeter::Clock::now();
      auto s = meter.tick(cur, now);
      if (next < now) next = now;  // a slow sample skips ticks instead of bunching them
      reporter.Progress(s.done, 0, speedLabel(label, s.bytesPerSec));
    }
  });
  // Joined, so that once stop has returned the reporter is left alone.
  return [watcher] { watcher->join(); };
}

}  // namespace trovane
