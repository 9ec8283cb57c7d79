// Codex on this computer: which of its processes run (the ChatGPT app's included: it holds
// Codex's chats), closing them before their files change, and the Codex CLI as a tool (one per
// platform).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "os/process.h"
#include "setup/contract.h"
#include "setup/script_fetch.h"

namespace trovane {

using proc = ProcessInfo;

// Running processes (not this one) with their image paths.
std::vector<proc> listProcs();

struct CodexProcs {
  std::vector<proc> app;  // the ChatGPT application of the Store package
  std::vector<proc> cli;  // Codex CLI processes
  bool empty() const { return app.empty() && cli.empty(); }
};
// Sorts processes into the two lists; anything else, and a process whose image is unknown,
// is in neither.
CodexProcs codexProcsOf(const std::vector<proc>& procs);
// The running Codex and ChatGPT processes. On Linux only those whose Codex home is
// `codexHome`: only they hold its chat database.
CodexProcs codexProcs(const std::string& codexHome);
// Closes them all; the reopen function calls `reopenApp` when the app was open.
CloseResult closeCodex(const std::string& codexHome, const ReopenFn& reopenApp);

// What closing needs from the system, so that the order of its steps can be tested.
struct CodexCloser {
  std::function<CodexProcs()> list;
  std::function<void(const proc&, bool force)> close;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whether the CLI is asked to close too: on Windows a polite close reaches only programs
  // with a window, on Linux a terminal program gets SIGTERM like any other.
  bool askCLI = false;
};
// Asks politely, waits up to 5 seconds for what was asked, then forces up to three rounds.
Status closeCodexWith(const CodexCloser& closer);

// OpenAI's install script for the Codex CLI on Windows.
inline constexpr std::string_view kCodexScriptAddress = "https://chatgpt.com/codex/install.ps1";
// Where it may come from after redirects: the ChatGPT site, OpenAI's download host and GitHub's
// raw files.
inline constexpr std::string_view kCodexScriptHosts[] = {
    "chatgpt.com",
    "cdn.openai.com",
    "raw.githubusercontent.com",
};
// The script from `address`, refused unless it came from `hosts` over `schemes`.
ErrorOr<std::string> fetchCodexScript(const Context& ctx, http::Client& client,
                                      std::string_view address,
                                      std::span<const std::string_view> hosts = kCodexScriptHosts,
                                      std::span<const std::string_view> schemes = kScriptSchemes);

// Windows: %LOCALAPPDATA%\Programs\OpenAI\Codex\bin, where Codex's installer puts it; empty
// without a full LOCALAPPDATA.
std::string codexBinDir();

// The installation's kind.
inline const InstallKind kCodexKind{"codex"};

// The command the user installs the Codex CLI with where the program leaves that to them; empty
// where a configure installs it.
std::string_view CodexInstallCommand();

// The Codex CLI for the user whose home is `home`. Closing it closes the app that holds Codex
// too, and `reopenApp` (may be empty) opens that app again afterwards.
std::shared_ptr<Tool> NewCodexTool(std::shared_ptr<http::Client> client, const std::string& home,
                                   ReopenFn reopenApp = {});

}  // namespace trovane
