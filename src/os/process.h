// Programs that this one starts, and the list of running programs.
//
// Helpers that a run starts for its own work (installers, taskkill, PowerShell) run hidden, with
// standard output and standard error joined into one pipe, and are killed together with every
// program they started when their context is cancelled or its deadline passes. A window program
// that this one watches (the web window's browser) is shown, with its output dropped, and ends
// with its handle. Programs started for the user are shown and left alone: nothing waits for
// them and nothing is left to collect after them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "os/processid.h"

namespace trovane {

struct Command {
  // A path, or a bare name that is looked up with findOnPath.
  std::string program;
  // Quoted as the platform's programs expect to read them back.
  std::vector<std::string> args;
  // Windows: the whole command line, passed as it is instead of one built from the arguments.
  std::string commandLine;
  // Added to this program's environment; a variable of the same name is replaced.
  std::vector<std::pair<std::string, std::string>> env;
  // The working folder; empty means this program's own.
  std::string dir;
};

class Process {
 public:
  // Starts a helper: hidden, empty standard input, output in one pipe, bound to `ctx`.
  static ErrorOr<Process> start(const Context& ctx, const Command& cmd);
  // Starts a program with a window of its own that stays under watch: shown, with empty input
  // and no output to read, bound to no context. Killed when its handle goes.
  static ErrorOr<Process> startWindow(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A helper still running when its owner goes away is killed.
  ~Process();

  uint32_t pid() const;

  // Reads the joined output. 0 marks its end: the pipe closed, or the program ended and all it
  // had written has been read.
  ErrorOr<size_t> read(std::span<char> buf);

  // Reads and drops what is left of the output and waits for the program to end. A non-zero
  // exit code is an error; when the context ended first, the program was killed and the error
  // is the context's own.
  Status wait();
  // The exit code after `wait`; -1 before.
  int exitCode() const;

  // Whether the program still runs.
  bool running() const;
  // Ends the program (a helper together with all it started) and returns once it has ended;
  // one that has ended already is left as it is. A window program on POSIX is asked to close
  // first and forced only when it has not within a few seconds, so that it can leave its files
  // whole.
  void kill();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a helper and waits for it (its output dropped).
Status runHelper(const Context& ctx, const Command& cmd);

// Starts a program for the user: its window shown, nothing captured, not waited for. On POSIX
// it reads nothing from this program's terminal and writes nothing there, and it belongs to the
// system once started, so it needs no collecting when it ends.
Status startForUser(const Command& cmd);

// Looks a command up on PATH as the system's shell would (on Windows also with the extensions
// of PATHEXT), but never in the current folder.
std::optional<std::string> findOnPath(std::string_view name);
// A program as the user names it: a path (anything with a folder in it) when it is a program
// file, a bare name through findOnPath.
std::optional<std::string> findProgram(std::string_view nameOrPath);

struct ProcessInfo {
  uint32_t pid = 0;
  std::string name;  // executable file name, lower-cased
  std::string path;  // full image path; empty when unknown or not asked for
};

// Running processes except this program's own, in the system's order.
std::vector<ProcessInfo> listProcesses(bool withPaths);

// The error for a program that ended with a non-zero exit code.
Error exitCodeError(long code);

}  // namespace trovane
