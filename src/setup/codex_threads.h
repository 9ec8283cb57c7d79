// Codex's chat store: moving chat threads between the gateway's provider and the user's own,
// so that a provider switch does not hide them. Codex lists a thread only under the provider
// recorded for it, in its state database and in the first line of the thread's rollout file.
//
// The database is never changed without a copy taken first; the rollout files are replaced
// atomically; a record of where each moved thread came from lets a restore send it back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/sqlite.h"

namespace trovane {

// One thread and the provider it is to get.
struct threadRow {
  std::string id;
  std::string rollout;  // its rollout file; empty when the database has none
  std::string from;     // its provider now; empty when the database has none
  std::string to;
  bool operator==(const threadRow&) const = default;
};

// Thread id -> the provider the thread had before the program first moved it to the gateway.
using MovedThreads = std::map<std::string, std::string>;

struct ThreadMove {
  int moved = 0;
  std::string copy;                 // the database copy taken before the change
  std::vector<std::string> failed;  // rollout files that could not be updated
  std::vector<threadRow> rows;      // the threads moved
};

// The state database in the Codex home (the highest state_N.sqlite), or empty.
std::string codexStateDB(std::string_view codexHome);
// One connection that waits up to 5 seconds for a lock another process holds.
ErrorOr<sqlite::Database> openStateDB(std::string_view path);

// The threads a move to the gateway (toGateway) or back would change, sorted by id. A move to
// the gateway also takes threads it moved before whose rollout file still names another
// provider (a move that was cut short, or files Codex held), so that it mends them.
ErrorOr<std::vector<threadRow>> threadsToMove(sqlite::Database& db, std::string_view codexHome,
                                              bool toGateway);
// How many threads that move would change.
ErrorOr<int> CodexThreadsToMove(std::string_view codexHome, bool toGateway);
// Moves the threads to the gateway or back, with a copy of the database in `copyDir`, and
// keeps the record of moved threads.
ErrorOr<ThreadMove> MoveCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                     bool toGateway);

// Every thread, by id, with `to` empty.
ErrorOr<std::vector<threadRow>> allThreads(sqlite::Database& db);
// Copies the open database into `copyDir` under its own name; returns the copy's path.
ErrorOr<std::string> copyStateDB(sqlite::Database& db, std::string_view dbPath,
                                 std::string_view copyDir);
// Gives each thread the provider `wanted` names for its id (empty: leave it). Does not touch
// the record.
ErrorOr<ThreadMove> setThreadProviders(
    std::string_view codexHome, std::string_view copyDir,
    const std::function<std::string(const std::string& id)>& wanted);
// Moves every thread to `provider` and keeps the record.
ErrorOr<ThreadMove> MoveAllCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                        std::string_view provider);

// Names `provider` in the rollout file's first line; the rest of the file stays as it is.
Status switchRolloutProvider(std::string_view rollout, std::string_view provider);

// The record of moved threads; an unreadable or foreign file reads as empty.
MovedThreads readMoved(std::string_view codexHome);
Status writeMoved(std::string_view codexHome, const MovedThreads& moved);
// The record's path.
std::string movedThreadsFile(std::string_view codexHome);

}  // namespace trovane
