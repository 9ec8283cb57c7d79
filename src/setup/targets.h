// The programs the user can connect, one row each: what the front ends show of a target, the
// runs that serve it, and how to find, open and check it. The console, the web window and the
// classic window read this table; no front end tells targets apart by their ids.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "setup/contract.h"

namespace trovane {

// The Codex channel as the program list shows it.
struct ChannelState {
  std::string channel = "other";  // "key" (the gateway), "sub" (a ChatGPT sign-in) or "other"
  bool hasKey = false;            // the gateway's provider table is present
  bool subOK = false;             // a ChatGPT sign-in is available to Codex
  bool canReset = false;          // the reserve copy of Codex's untouched state exists
};

// One program the user can connect. Every function receives run options whose installers have
// been put in by `Targets::equip`.
struct Target {
  std::string id;      // "opencode", "opencode-cli", "claudedesktop", "claude", "chatgpt", "codex"
  std::string group;   // the heading it stands under in the program list
  std::string title;   // the program's name
  std::string sub;     // one line under the title
  std::string needs;   // the model line it needs: "any", "claude" or "gpt"
  std::string backup;  // the backup store's name for its settings files
  bool onlyCLI = false;  // the run sets up OpenCode's terminal CLI only
  bool chatGPT = false;  // the ChatGPT installer takes the Codex installer's place

  ConfigureRun configure;
  RestoreRun restore;
  // Closes and reopens the program; empty when it cannot be restarted from here.
  std::function<Status(const Context&, Reporter&, const Options&)> restart;
  // Whether `restart` reaches the installation that a configure returned; empty: whenever
  // `restart` is set.
  std::function<bool(const OpenCodeApp&)> restarts;
  // The installed program, or nothing.
  std::function<std::optional<OpenCodeApp>(const Options&)> find;
  // Opens an installation that `find` returned, for the user.
  std::function<Status(const OpenCodeApp&)> launch;
  // Whether its settings point at the gateway.
  std::function<bool(const Options&)> connected;
  // The Codex channel; empty on the rows that have none.
  std::function<ChannelState(const Options&)> channel;

  // Whether a configure that ended with `result` can be followed by `restart`: the program was
  // open and the restart reaches it.
  bool canRestart(const Result& result) const;
};

// What a run takes from the program's environment.
struct RunEnv {
  std::string base;  // the gateway's base address; empty: the primary endpoint
  std::string home;
  std::string stateDir;
  bool skipTest = false;
};

// The table and what serves all of its rows.
struct Targets {
  std::vector<Target> rows;  // in the program list's order

  // Puts this platform's installers into a run's options; they share one download client.
  // Without a row (a Codex switch or reset) the Codex installer is the Codex CLI's.
  std::function<void(Options&, const Target*)> equip;
  // Moves Codex between the gateway (toGateway) and the ChatGPT subscription, with its chats.
  std::function<ConfigureOutcome(const Context&, Reporter&, Options, bool toGateway)> switchCodex;
  // Puts Codex back as it was before the program first touched it.
  std::function<Status(const Context&, Reporter&, Options)> resetCodex;

  // The options of a run for `target` (null: a Codex switch or reset), the same for every
  // front end: the environment's address, folders and skip-test flag, this platform's
  // installers, a gateway client and the row's own flags. The front end adds the key, its
  // with-CLI choice and its way of asking.
  Options options(const RunEnv& env, const Target* target) const;

  // The row of `id`, or null.
  const Target* find(std::string_view id) const;
  // The row of the console's --app value: unknown values mean OpenCode.
  const Target& forApp(std::string_view app) const;
};

// This platform's table.
std::shared_ptr<const Targets> DefaultTargets();

}  // namespace trovane
