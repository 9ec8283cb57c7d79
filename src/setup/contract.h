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

// One installed tool.
struct OpenCodeApp {
  std::string Kind;  // "desktop", "cli", "codex", "chatgpt", "claude", "claudedesktop"
  std::string Path;
  bool operator==(const OpenCodeApp&) const = default;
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

class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::optional<OpenCodeApp> Find() = 0;
  virtual std::optional<OpenCodeApp> FindCLI() = 0;
  virtual ErrorOr<OpenCodeApp> Install(const Context& ctx, Reporter& reporter) = 0;
  virtual ErrorOr<OpenCodeApp> InstallCLI(const Context& ctx, Reporter& reporter) = 0;
  virtual bool Running() = 0;
};

// Reopens what `Close` closed; always callable.
using ReopenFn = std::function<Status()>;

struct CloseResult {
  ReopenFn reopen;  // never empty, also when `err` is set
  std::optional<Error> err;
};

class CodexInstaller {
 public:
  virtual ~CodexInstaller() = default;
  virtual CloseResult Close() = 0;
  virtual std::optional<std::string> Find() = 0;
  virtual ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) = 0;
  virtual std::string Name() = 0;  // "Codex" or "ChatGPT"
  virtual bool Running() = 0;
};

class ClaudeInstaller {
 public:
  virtual ~ClaudeInstaller() = default;
  virtual std::optional<std::string> Find() = 0;
  virtual ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) = 0;
  virtual std::string Name() = 0;  // "Claude Code"
  virtual bool Running() = 0;
};

// The folders of Claude Desktop's settings and the files in them (claudedesktop.cpp).
struct ClaudeDesktopDirs {
  std::string Roaming;  // the app's roaming data folder ("Claude")
  std::string Local3p;  // its local folder for the gateway mode ("Claude-3p")

  std::string devSettings() const;  // Roaming/developer_settings.json
  std::string library() const;      // Local3p/configLibrary
  std::string meta() const;         // configLibrary/_meta.json
  std::string prefs() const;        // Local3p/claude_desktop_config.json
  std::string appConfig() const;    // Local3p/config.json
  // The library entry file of `id`.
  std::string entryFile(std::string_view id) const;
  // What a backup covers: developer settings, library metadata, app preferences.
  std::vector<std::string> Files() const;
};

class ClaudeDesktopInstaller {
 public:
  virtual ~ClaudeDesktopInstaller() = default;
  virtual Status Close() = 0;
  virtual ClaudeDesktopDirs Dirs() = 0;
  virtual std::optional<std::string> Find() = 0;
  virtual ErrorOr<std::string> Install(const Context& ctx, Reporter& reporter) = 0;
  virtual Status Launch() = 0;
  virtual std::string Name() = 0;  // "Claude Desktop"
  virtual bool Running() = 0;
};

// The inputs of one configure or restore run.
struct Options {
  std::string Base;  // empty: the primary gateway endpoint
  std::string Key;
  std::string Home;
  std::string StateDir;
  std::shared_ptr<trovane::Installer> Installer;
  std::shared_ptr<CodexInstaller> Codex;
  std::shared_ptr<ClaudeInstaller> Claude;
  std::shared_ptr<ClaudeDesktopInstaller> Desktop;
  std::shared_ptr<http::Client> HTTP;  // empty: the key check makes a 90-second client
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
  OpenCodeApp App;
  OpenCodeApp CLI;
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
