// Codex's chat store as the tests and benchmarks build it: a state database with a threads
// table and rollout files whose first line names the provider.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace trovane::testing {

struct CodexThread {
  std::string id;
  std::optional<std::string> provider;  // nothing: NULL
  std::optional<std::string> rollout;   // nothing: NULL
};

// Creates a state database with Codex's threads table (plus a column of Codex's own, "title",
// which every row gets as "title" and no move may touch).
Status makeCodexStateDB(const std::string& path);
// Adds the threads in one transaction.
Status addCodexThreads(const std::string& dbPath, const std::vector<CodexThread>& threads);
// Every thread's provider, and whether every "title" is still "title".
struct CodexProviders {
  std::map<std::string, std::optional<std::string>> byId;
  bool titlesKept = true;
};
ErrorOr<CodexProviders> readCodexProviders(const std::string& dbPath);

// A rollout file's first line as Codex writes it, naming `provider`.
std::string rolloutFirstLine(const std::string& id, const std::string& provider);

// Later rollout lines as Codex writes them (no LF): a message, a reasoning item sealed with
// `seal`, and compacted history whose compaction item is sealed with `seal`.
std::string rolloutMessageLine(int ordinal, const std::string& role, const std::string& text);
std::string rolloutReasoningLine(int ordinal, const std::string& seal);
std::string rolloutCompactedLine(int ordinal, const std::string& question, const std::string& seal);

}  // namespace trovane::testing
