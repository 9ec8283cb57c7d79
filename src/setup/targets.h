// The programs the user can connect, one row each: what the front ends show of a target, the
// runs that serve it, and how to find, open and check it. Each tool's folder under src/tools
// makes its rows; the console, the web window and the classic window read this table, and no
// front end tells targets apart by their ids.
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

// Codex chats moved by the console.
struct ChatMove {
  int count = 0;
  std::string databaseCopy;
};

// The Codex channel as the program list shows it.
struct ChannelState {
  std::string channel = "other";  // "key" (the gateway), "sub" (a ChatGPT sign-in) or "other"
  bool hasKey = false;            // the gateway's provider table is present
  bool subOK = false;             // a ChatGPT sign-in is available to Codex
  bool canReset = false;          // the reserve copy of Codex's untouched state exists
};

// What the classic window says when a configure finds the program open.
struct RestartTexts {
  std::string pending;     // status: configured, a restart is still needed
  std::string terminal;    // log line when the installation runs in a terminal; empty: never
  std::string question;    // whether to restart now
  std::string declined;    // log line when the user restarts it later
  std::string restarting;  // status while the restart runs
};

// One program the user can connect: what the front ends show of it, the runs that serve it,
// and how to find, open and check it. Every function receives run options whose tools have been
// put in by `Targets::equip`.
struct Target {
  std::string id;          // what the command line and the page call it
  std::string group;       // the heading it stands under in the program list
  std::string title;       // the program's name in lists and on buttons
  std::string sub;         // one line under the title
  std::string icon;        // the page's icon for it
  std::string openLabel;   // the page's open button; empty: the page's usual label
  std::string switchNote;  // the page's note under a channel switch: what restarts
  std::string needs;       // the model line it needs: "any", "claude" or "gpt"
  std::string backup;      // the backup store's name for its settings files
  bool onlyCLI = false;    // the run sets up the tool's terminal form only
  // Why there is nothing to set up on this system (the program is not made for it); the page
  // then offers no run. Empty: it can be set up here.
  std::string absentHere;
  // The command that installs the tool where the program leaves that to the user; the page
  // shows it instead of promising an install. Empty: a configure installs the tool itself.
  std::string installCommand;

  // The classic window's texts: the program's name in its sentences ("Настроить …"), the status
  // when it is selected and after a successful configure, and what it says when a configure
  // finds the program open (empty: only the hint to reopen it).
  std::string name;
  std::string intro;
  std::string ready;
  std::optional<RestartTexts> restartTexts;
  // Its place among the programs one picks to set up (the console's --app list, the classic
  // window's choices); -1: it is reached through another row.
  int choice = -1;
  // Its place among the classic window's open buttons; -1: none.
  int opener = -1;
  // The row of the tool's terminal form, which a configure of this row may set up too (the
  // with-CLI choice), and how that choice is offered; empty: none.
  std::string terminalRow;
  std::string terminalChoice;

  // Puts the row's tool (and its terminal form) into a run's options; installers share
  // `download`.
  std::function<void(Options&, const std::shared_ptr<http::Client>& download)> equip;
  ConfigureRun configure;
  RestoreRun restore;
  // Closes and reopens the program; empty when it cannot be restarted from here.
  std::function<Status(const Context&, Reporter&, const Options&)> restart;
  // Whether `restart` reaches the installation that a configure returned; empty: whenever
  // `restart` is set.
  std::function<bool(const Installation&)> restarts;
  // The installed program, or nothing.
  std::function<std::optional<Installation>(const Options&)> find;
  // Opens an installation that `find` returned, for the user.
  std::function<Status(const Options&, const Installation&)> launch;
  // Whether its settings point at the gateway.
  std::function<bool(const Options&)> connected;
  // The Codex channel; empty on the rows that have none.
  std::function<ChannelState(const Options&)> channel;

  // Whether a configure that ended with `result` can be followed by `restart`: the program was
  // open and the restart reaches it.
  bool canRestart(const Result& result) const;
};

// The tool in the run's options: what it finds, and opening what it found.
std::optional<Installation> findTool(const Options& opts);
Status launchTool(const Options& opts, const Installation& found);

// A folder a run writes under, named for the message.
struct Folder {
  std::string_view name;
  std::string path;
};
using FoldersOf = std::vector<Folder> (*)(const Options&);

// The home and the program's data folder, which every run writes under.
std::vector<Folder> commonFolders(const Options& opts);
// Fails unless every folder is a full path.
Status checkFolders(FoldersOf folders, const Options& opts);
// Every run starts only when the folders it writes under are full paths.
ConfigureRun guarded(ConfigureRun run, FoldersOf folders);
RestoreRun guarded(RestoreRun run, FoldersOf folders);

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

  // Puts this platform's tools into a run's options; they share one download client. Without a
  // row (a Codex switch or reset) the tool is the Codex CLI.
  std::function<void(Options&, const Target*)> equip;
  // Moves Codex chats between the gateway (toGateway) and the subscription from the console,
  // keeping a copy of the chat database under `stateDir`.
  std::function<ErrorOr<ChatMove>(const std::string& home, const std::string& stateDir,
                                  bool toGateway, Reporter&)>
      moveChats;
  // Moves Codex between the gateway (toGateway) and the ChatGPT subscription, with its chats.
  std::function<ConfigureOutcome(const Context&, Reporter&, Options, bool toGateway)> switchCodex;
  // Keeps a copy of Codex's untouched state, for the reset; called when the window opens.
  std::function<Status(const std::string& stateDir, const std::string& home)> reserveCodex;
  // Puts Codex back as it was before the program first touched it.
  std::function<Status(const Context&, Reporter&, Options)> resetCodex;

  // The options of a run for `target` (null: a Codex switch or reset), the same for every
  // front end: the environment's address, folders and skip-test flag, this platform's
  // installers, a gateway client and the row's own flags. The front end adds the key, its
  // with-CLI choice and its way of asking.
  Options options(const RunEnv& env, const Target* target) const;

  // The rows one picks on their own, in their order (the console's --app list, the classic
  // window's choices).
  std::vector<const Target*> choices() const;
  // The rows with an open button in the classic window, in their order.
  std::vector<const Target*> openers() const;
  // The row of `id`, or null.
  const Target* find(std::string_view id) const;
  // The row of the console's --app value: unknown values mean OpenCode.
  const Target& forApp(std::string_view app) const;
};

}  // namespace trovane
