// A live speed figure while an outside installer downloads on its own: the machine's received
// byte counters, sampled once a second and reported as progress with an unknown total.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "setup/contract.h"

namespace trovane {

// Bytes received by every network adapter that is up, loopback excluded, since the adapters
// came up. 0 when the system cannot tell.
uint64_t receivedBytes();

// Turns counter samples into the byte count and smoothed speed that the watcher reports.
class speedMeter {
 public:
  using Clock = std::chrono::steady_clock;
  speedMeter(uint64_t base, Clock::time_point start) : base_(base), prev_(base), prevTime_(start) {}

  struct Sample {
    int64_t done;        // bytes since the watch began (or since the counters last fell)
    double bytesPerSec;  // smoothed
  };
  Sample tick(uint64_t cur, Clock::time_point now);

 private:
  uint64_t base_;
  uint64_t prev_;
  Clock::time_point prevTime_;
  double speed_ = 0;
};

// "label · 1.5 МБ/с"
std::string speedLabel(const std::string& label, double bytesPerSec);

// The received bytes in the text of /proc/net/dev, loopback excluded.
uint64_t sumReceived(std::string_view procNetDev);

struct WatchOptions {
  std::function<uint64_t()> counter = receivedBytes;
  std::chrono::milliseconds tick{1000};
};

// Reports Progress(bytes, 0, speedLabel) to `reporter` every tick, from a thread of its own,
// until the returned function is called or its last copy goes. Stopping waits for a report under
// way, at most; no report comes after it has returned.
std::function<void()> watchDownload(Reporter& reporter, std::string label,
                                    WatchOptions options = {});

}  // namespace trovane
