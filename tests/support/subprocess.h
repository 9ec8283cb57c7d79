// Runs the program under test as a child process and collects what it prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "os/env.h"

namespace trovane::testing {

struct ProcessResult {
  int exitCode = -1;
  std::string out;        // standard output
  std::string err;        // standard error
  bool timedOut = false;  // killed with all it started: it outran its time limit
};

// Runs `program` with `args` and exactly the environment `env`, in a process group of its own.
// Past `limit` the whole group is killed, so that a hung program fails its test instead of
// hanging the suite.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit = std::chrono::minutes(2));

// The trovane-setup binary built beside the tests.
std::string programPath();

// A temporary folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return pathToUTF8(path_); }  // UTF-8

 private:
  std::filesystem::path path_;
};

}  // namespace trovane::testing
