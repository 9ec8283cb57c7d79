// The steps every configure run shares: key check, backed-up write, test request, restore.
#pragma once

#include <functional>
#include <string>

#include "setup/api.h"
#include "setup/contract.h"

namespace trovane {

struct CheckedKey {
  API api;
  trovane::Lines lines;
};

// Cleans the key, asks the gateway for its models and remembers the key. Fills in `Base` and
// `HTTP` of the run's options when they are empty.
ErrorOr<CheckedKey> checkKey(const Context& ctx, Options& options, Reporter& reporter);

// What a run says while it looks for its tool and installs it; "{}" stands for the path.
struct FindTexts {
  std::string looking;    // step before looking; empty: none
  std::string found;      // found, "{}" the path
  std::string missing;    // step before installing
  std::string installed;  // installed, "{}" the path
};

// Finds the tool, or installs it when it is missing.
ErrorOr<Installation> findOrInstall(const Context& ctx, Tool& tool, const FindTexts& texts,
                                    Reporter& reporter);

// Turns the old file content into the new one.
using Transform = std::function<ErrorOr<std::string>(const std::string& old)>;

// Snapshots the settings file, notes what it writes (`NoteWrite`) and replaces it atomically;
// returns the snapshot folder.
ErrorOr<std::string> writeConfig(const std::string& app, const std::string& title,
                                 const std::string& path, const Transform& transform,
                                 Reporter& reporter, const Options& options);

// One test request; the reply goes into `result.Replies`.
Status probe(const Context& ctx, const API& api, const std::string& provider,
             const std::string& model, trovane::Result& result, Reporter& reporter);

// Puts one settings file back as it was before the first configure. A file that still holds
// what the program last wrote, with no change of anyone else's since, gets the original bytes
// back (or goes, when there was none). Otherwise `revert` gets the current content and the
// original one (`existed` false: there was no file) and says what to write, or that the file
// goes. Snapshots the current file first, and forgets the original at the end.
struct Reverted {
  std::string data;
  bool remove = false;
};
using Revert = std::function<ErrorOr<Reverted>(const std::string& current,
                                               const std::string& original, bool existed)>;
RestoreOutcome restoreFile(const std::string& app, const std::string& path, const Revert& revert,
                           const Options& options, Reporter& reporter);

RestoreOutcome restoreApp(const std::string& stateDir, const std::string& app,
                          const std::string& title, Reporter& reporter);

}  // namespace trovane
