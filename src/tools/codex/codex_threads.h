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
// Thread id -> its rollout file, which does not yet name the provider the database gives the
// thread: a file Codex held, or one a run did not reach before it was stopped.
using PendingRollouts = std::map<std::string, std::string>;

// What the program keeps beside Codex's chats: where the moved threads came from, and the
// rollout files still to be brought in line with the database.
struct ThreadRecord {
  MovedThreads moved;
  PendingRollouts pending;
  bool operator==(const ThreadRecord&) const = default;
};

struct ThreadMove {
  int moved = 0;
  std::string copy;                 // the database copy taken before the change
  std::vector<std::string> failed;  // rollout files that could not be updated
  std::vector<threadRow> rows;      // the threads moved
  int mended = 0;                   // rollout files of earlier moves brought in line
  // Rollout files whose lines sealed for the old provider's account were taken out (kept beside
  // the database copy), and of them those whose compacted history went, so that Codex replays
  // the whole conversation from the file's earlier lines instead.
  int unsealed = 0;
  int history = 0;
};

// What a run reports for the chats whose compacted history a move replaced by the whole one.
std::string historyReplacedText(int count);

// The state database in the Codex home (the highest state_N.sqlite), or empty.
std::string codexStateDB(std::string_view codexHome);
// One connection that waits up to 5 seconds for a lock another process holds.
ErrorOr<sqlite::Database> openStateDB(std::string_view path);

// The threads a move to the gateway (toGateway) or back would change, sorted by id.
ErrorOr<std::vector<threadRow>> threadsToMove(sqlite::Database& db, std::string_view codexHome,
                                              bool toGateway);
// How many threads that move would change.
ErrorOr<int> CodexThreadsToMove(std::string_view codexHome, bool toGateway);
// Moves the threads to the gateway or back, with a copy of the database in `copyDir`, and
// keeps the record of moved threads.
//
// Every move (this one and the two below) also retries the record's pending rollout files, and
// keeps in the record the files it could not update, so that running it again mends them. With
// nothing to move and nothing pending it opens no rollout file and writes nothing.
//
// A moved thread's rollout file also loses the lines sealed for the old provider's account
// (codex_rollout.h), which the new one would refuse; they are kept in `copyDir`, in
// "rollout-lines/<thread id>.jsonl", one JSON record per line with the thread's id, the rollout
// file, the line's number and its text, on the disk before the file changes.
ErrorOr<ThreadMove> MoveCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                     bool toGateway);

// Every thread, by id, with `to` empty.
ErrorOr<std::vector<threadRow>> allThreads(sqlite::Database& db);
// Copies the open database into `copyDir` under its own name; returns the copy's path.
ErrorOr<std::string> copyStateDB(sqlite::Database& db, std::string_view dbPath,
                                 std::string_view copyDir);
// Gives each thread the provider `wanted` names for its id (empty: leave it). Leaves the moved
// threads in the record as they are.
ErrorOr<ThreadMove> setThreadProviders(
    std::string_view codexHome, std::string_view copyDir,
    const std::function<std::string(const std::string& id)>& wanted);
// Moves every thread to `provider` and keeps the record.
ErrorOr<ThreadMove> MoveAllCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                        std::string_view provider);

// Names `provider` in the rollout file's first line; the rest of the file stays as it is.
Status switchRolloutProvider(std::string_view rollout, std::string_view provider);

// The record; an unreadable or foreign file reads as empty. Older records, a list of ids or an
// object without pending files, still read.
ThreadRecord readThreadRecord(std::string_view codexHome);
Status writeThreadRecord(std::string_view codexHome, const ThreadRecord& record);
// Where the moved threads came from.
MovedThreads readMoved(std::string_view codexHome);
// Forgets the moved threads (after a reset) and keeps only the pending files; no file is left
// when none is pending.
Status forgetMovedThreads(std::string_view codexHome);
// The record's path.
std::string movedThreadsFile(std::string_view codexHome);

}  // namespace trovane
