#include "setup/netwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace trovane {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t MiB = 1 << 20;

class RecordingReporter : public Reporter {
 public:
  struct Event {
    int64_t done, total;
    std::string label;
  };
  void OK(const std::string&) override {}
  void Step(const std::string&) override {}
  void Warn(const std::string&) override {}
  void Progress(int64_t done, int64_t total, const std::string& label) override {
    std::lock_guard lock(mu_);
    events_.push_back({done, total, label});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST(SpeedMeter, SmoothsAndReanchors) {
  auto t0 = speedMeter::Clock::now();
  speedMeter m(1000, t0);
  struct Step {
    uint64_t counter;
    int64_t done;
    double mibPerSec;
  } steps[] = {
      {1000 + 1 * MiB, 1 * MiB, 0.4},                  // 0.4 × 1 MiB/s
      {1000 + 3 * MiB, 3 * MiB, 0.6 * 0.4 + 0.4 * 2},  // 2 MiB in the second
      {500, 0, 0.6 * 1.04},                            // an adapter went away: count from here
      {500 + 1 * MiB, 1 * MiB, 0.6 * 0.624 + 0.4 * 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto s = m.tick(steps[i].counter, t0 + std::chrono::seconds(i + 1));
    EXPECT_EQ(s.done, steps[i].done) << "tick " << i;
    EXPECT_NEAR(s.bytesPerSec / MiB, steps[i].mibPerSec, 1e-9) << "tick " << i;
  }
}

TEST(SpeedMeter, Label) {
  EXPECT_EQ(speedLabel("Устанавливаю Codex", 1.26 * MiB), "Устанавливаю Codex · 1.3 МБ/с");
  EXPECT_EQ(speedLabel("x", 0), "x · 0.0 МБ/с");
}

TEST(SumReceived, SkipsLoopbackAndHeaders) {
  const char* text =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n"
      "    lo: 999999     100    0    0    0     0          0         0   999999\n"
      "  eth0: 1000       10    0    0    0     0          0         0     5000\n"
      "wlan0:2000 20 0 0 0 0 0 0 7000\n"
      "garbage line\n";
  EXPECT_EQ(sumReceived(text), 3000u);
  EXPECT_EQ(sumReceived(""), 0u);
}

// No adapter up: the counter stays 0 and the watcher reports 0 bytes at 0.0 МБ/с, every tick,
// until it is stopped; after stop has returned nothing more arrives.
TEST(WatchDownload, NoAdaptersAndStop) {
  RecordingReporter rep;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto stop = watchDownload(rep, "Скачиваю",
                            {.counter = [calls] { return ++*calls, uint64_t{0}; }, .tick = 10ms});
  for (int i = 0; i < 500 && rep.events().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  stop();
  auto events = rep.events();
  ASSERT_GE(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.done, 0);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(e.label, "Скачиваю · 0.0 МБ/с");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rep.events().size(), events.size());
}

TEST(WatchDownload, EndsWhenItsStopFunctionGoesUncalled) {
  RecordingReporter rep;
  auto stop = watchDownload(rep, "x", {.counter = [] { return uint64_t{0}; }, .tick = 10ms});
  for (int i = 0; i < 500 && rep.events().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(rep.events().empty());
  stop = nullptr;
  size_t seen = rep.events().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rep.events().size(), seen);
}

TEST(WatchDownload, ReportsBytesSinceStart) {
  RecordingReporter rep;
  auto counter = std::make_shared<std::atomic<uint64_t>>(5 * MiB);
  auto stop =
      watchDownload(rep, "x", {.counter = [counter] { return counter->load(); }, .tick = 10ms});
  *counter += 3 * MiB;
  for (int i = 0; i < 500 && rep.events().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(rep.events().empty());
  *counter = 1 * MiB;  // the counters fell
  for (int i = 0; i < 500 && rep.events().back().done != 0; ++i) std::this_thread::sleep_for(5ms);
  stop();
  auto events = rep.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().done, int64_t{3 * MiB});
  EXPECT_EQ(events.back().done, 0);
}

}  // namespace
}  // namespace trovane
