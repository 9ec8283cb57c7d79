// The program's entry, shared by both platforms.
#pragma once

#include <string>
#include <vector>

namespace trovane {

// Runs the program with the arguments after the program name; returns the exit code.
int programMain(const std::vector<std::string>& args);

}  // namespace trovane
