// The command line: options with one or two dashes, values after "=" or as the next argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trovane {

struct Targets;

struct CommandLine {
  bool cli = false;
  std::string key;
  bool restore = false;
  bool autoStart = false;
  std::string api;
  bool noTest = false;
  std::string chats;
  std::string app = "opencode";
  bool classic = false;
  bool withCLI = false;
  bool updated = false;
};

struct ParsedCommandLine {
  std::optional<CommandLine> line;  // empty: stop with `exitCode`
  int exitCode = 0;                 // 2 for a bad command line, 0 for a help request
  std::string message;              // for the error stream: the problem and the usage text
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);
// The help, listing the choices of this platform's table or of `targets`.
std::string usageText();
std::string usageText(const Targets& targets);

}  // namespace trovane
