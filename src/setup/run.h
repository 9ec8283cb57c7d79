// The steps every configure run shares (key check, backed-up write, test request, restore) and
// the OpenCode runs built from them.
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

// Turns the old file content into the new one.
using Transform = std::function<ErrorOr<std::string>(const std::string& old)>;

// Snapshots the settings file and replaces it atomically; returns the snapshot folder.
ErrorOr<std::string> writeConfig(const std::string& app, const std::string& title,
                                 const std::string& path, const Transform& transform,
                                 Reporter& reporter, const Options& options);

// One test request; the reply goes into `result.Replies`.
Status probe(const Context& ctx, const API& api, const std::string& provider,
             const std::string& model, trovane::Result& result, Reporter& reporter);

RestoreOutcome restoreApp(const std::string& stateDir, const std::string& app,
                          const std::string& title, Reporter& reporter);

ConfigureOutcome ConfigureOpenCode(const Context& ctx, Reporter& reporter, Options options);
RestoreOutcome RestoreOpenCode(Reporter& reporter, Options options);

}  // namespace trovane
