// Runs the program under test as a child process and collects what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tempdir.h"

namespace trovane::testing {

struct ProcessResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` and exactly the environment `env`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

// The trovane-setup binary built beside the tests.
std::string programPath();

}  // namespace trovane::testing
