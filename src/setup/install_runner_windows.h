// Running the outside installers of Windows: a vendor's PowerShell install script and winget.
// Both run hidden from their full paths, with output joined into one pipe, killed when the run
// is cancelled, while the network watcher shows the download speed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "setup/contract.h"

namespace trovane {

// One run of an install script.
struct ScriptRun {
  std::string tool;      // the tool it installs, as the messages name it
  std::string fileName;  // the script's name in its temporary folder
  std::string step;      // reported just before the script starts
  std::string label;     // the network watcher's label
  std::vector<std::pair<std::string, std::string>> env;  // added to this program's environment
  size_t keep = 5;                                       // output lines remembered for the error
  // Each non-empty output line, trimmed; may be empty.
  std::function<void(std::string_view)> onLine;
};

// Writes `script` into a fresh temporary folder (owner-only), runs it with the system's
// PowerShell and returns its last output lines. The folder goes on every way out.
ErrorOr<std::vector<std::string>> runInstallScript(const Context& ctx, Reporter& reporter,
                                                   const std::string& script, const ScriptRun& run);

// Runs winget (found at `winget`) with `args`, its progress reported under `label`; winget's
// failure to start or its error exit, if any. The context's end kills it.
std::optional<Error> runWinget(const Context& ctx, Reporter& reporter, const std::string& winget,
                               std::vector<std::string> args, const std::string& label);

// " | " between the lines.
std::string joinOutput(const std::vector<std::string>& lines);

}  // namespace trovane
