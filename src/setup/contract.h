// The run contract between the front ends (console, web window, classic window) and the setup
// engine: what a run gets, what it reports and what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace trovane {

// Receives a run's messages. Implementations accept calls from any thread: the network watcher
// reports progress from its own task while the run goes on.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void OK(const std::string& text) = 0;
  // total > 0: bytes of a known size; 0: machine-wide received bytes with the speed in the
  // label; -100: `done` is a percentage.
  virtual void Progress(int64_t done, int64_t total, const std::string& label) = 0;
  virtual void Step(const std::string& text) = 0;
  virtual void Warn(const std::string& text) = 0;
};

// What a tool found: a word that each tool defines once, as a constant in its own folder
// ("desktop", "cli", "codex", …), so a new tool needs no change here. The console's RESULT line
// prints it; only the tool itself tells its kinds apart. A type of its own, so a path or a
// display name never stands in for it.
class InstallKind {
 public:
  InstallKind() = default;
  explicit InstallKind(std::string_view word) : word_(word) {}
  const std::string& word() const { return word_; }
  bool operator==(const InstallKind&) const = default;

 private:
  std::string word_;
};

// One installation of a tool: its kind and where it is.
struct Installation {
  InstallKind Kind;
  std::string Path;
  bool operator==(const Installation&) const = default;
};

struct Model {
  std::string ID;
  std::string Name;
  bool operator==(const Model&) const = default;
};

struct Lines {
  std::vector<Model> Claude;
  std::vector<Model> GPT;
  std::vector<Model> Other;
  std::string ClaudeDefault;
  std::string GPTDefault;

  bool HasClaude() const { return !Claude.empty(); }
  bool HasGPT() const { return !GPT.empty(); }
  // The product name shown for the key.
  std::string Product() const;
};

// Reopens what `Close` closed; always callable.
using ReopenFn = std::function<Status()>;

struct CloseResult {
  ReopenFn reopen;  // never empty, also when `err` is set
  std::optional<Error> err;
};

// One tool on this computer, as its row's runs and the front ends reach it. Each tool's folder
// implements it once per platform.
class Tool {
 public:
  virtual ~Tool() = default;
  // The tool as messages name it ("OpenCode", "Codex", "Claude Code").
  virtual std::string Name() = 0;
  // The installed tool, or nothing.
  virtual std::optional<Installation> Find() = 0;
  virtual ErrorOr<Installation> Install(const Context& ctx, Reporter& reporter) = 0;
  virtual bool Running() = 0;
  // Closes every process of the tool; `reopen` opens again what was open.
  virtual CloseResult Close() = 0;
  // Opens an installation that `Find` or `Install` returned, for the user.
  virtual Status Launch(const Installation& found) = 0;
  // The command the user installs the tool with where the program leaves that to them (then
  // `Install` only names it); empty where `Install` installs the tool.
  virtual std::string InstallCommand() { return {}; }
};

// The inputs of one configure or restore run.
struct Options {
  std::string Base;  // empty: the primary gateway endpoint
  std::string Key;
  std::string Home;
  std::string StateDir;
  std::shared_ptr<trovane::Tool> Tool;  // the tool the run sets up
  std::shared_ptr<trovane::Tool> CLI;   // its terminal form, set up too with WithCLI or OnlyCLI
  std::shared_ptr<http::Client> HTTP;   // empty: the key check makes a 90-second client
  bool SkipTest = false;
  bool WithCLI = false;
  bool OnlyCLI = false;
  std::function<bool(const std::string& question)> Confirm;  // empty: every answer is yes

  // Asks the user; "\n\n" separates paragraphs. True lets the run go ahead.
  bool confirm(const std::string& question) const { return !Confirm || Confirm(question); }
};

// The outcome of a configure run.
struct Result {
  trovane::Lines Lines;
  Installation App;
  Installation CLI;
  std::string ConfigFile;
  std::string Backup;
  std::map<std::string, std::string> Replies;  // model id -> trimmed reply
  bool Running = false;
};

// The outcome of a restore run.
struct RestoreResult {
  std::vector<std::string> Restored;
  std::vector<std::string> Removed;
  std::string Saved;
};

// A configure run may hand back its result together with an error (settings written, test
// failed), so both travel side by side.
struct ConfigureOutcome {
  std::optional<trovane::Result> result;
  std::optional<Error> err;
};

struct RestoreOutcome {
  RestoreResult result;
  std::optional<Error> err;
};

using ConfigureRun = std::function<ConfigureOutcome(const Context&, Reporter&, Options)>;
using RestoreRun = std::function<RestoreOutcome(Reporter&, Options)>;

}  // namespace trovane
