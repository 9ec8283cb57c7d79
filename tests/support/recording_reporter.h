// A Reporter that keeps every message as "step: …", "ok: …", "warn: …" lines for comparison.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "setup/contract.h"

namespace trovane::testing {

class RecordingReporter : public Reporter {
 public:
  void OK(const std::string& text) override { add("ok: " + text); }
  void Step(const std::string& text) override { add("step: " + text); }
  void Warn(const std::string& text) override { add("warn: " + text); }
  void Progress(int64_t done, int64_t total, const std::string& label) override {
    add("progress: " + label + " " + std::to_string(done) + "/" + std::to_string(total));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace trovane::testing
