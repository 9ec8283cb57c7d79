// The console run: one configure, restore or chat move, reported line by line and ended with a
// machine-readable RESULT line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/appenv.h"
#include "app/options.h"
#include "setup/contract.h"

namespace trovane {

// Makes standard output usable; on Windows attaches to the parent's console when the program
// was started without one. Output goes nowhere when there is none.
void attachConsole();
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

class consoleReporter : public Reporter {
 public:
  explicit consoleReporter(std::function<void(std::string_view)> out = writeStdout)
      : out_(std::move(out)) {}
  void OK(const std::string& text) override;
  void Progress(int64_t done, int64_t total, const std::string& label) override;
  void Step(const std::string& text) override;
  void Warn(const std::string& text) override;

 private:
  void line(const std::string& text);
  std::function<void(std::string_view)> out_;
  std::mutex mu_;
  int64_t shown_ = 0;  // the last ten-percent mark printed
};

// Runs the console mode and returns the process exit code.
int runConsole(const AppEnv& env, const CommandLine& line, const std::string& key);

}  // namespace trovane
