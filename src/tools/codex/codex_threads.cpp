#include "tools/codex/codex_threads.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <span>
#include <stop_token>

#include "base/crypto.h"
#include "base/json.h"
#include "base/tasks.h"
#include "os/env.h"
#include "os/files.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_rollout.h"

namespace trovane {

namespace {

constexpr std::chrono::milliseconds kBusyWait{5000};
constexpr std::string_view kSelectColumns = "SELECT id, rollout_path, model_provider FROM threads";
constexpr size_t kRolloutWriters = 8;
// Rollout files replaced with one wait for the disk.
constexpr size_t kRolloutBatch = 1024;

// The digits of "state_<digits>.sqlite", or empty for any other name.
std::string_view stateNumber(std::string_view name) {
  constexpr std::string_view prefix = "state_", suffix = ".sqlite";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return {};
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return digits;
}

// Compares decimal numbers of any length.
bool numberLess(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view d) {
    size_t nz = d.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view("0") : d.substr(nz);
  };
  a = strip(a), b = strip(b);
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

Error selectFailed(const Error& err) {
  return Wrap("не удалось прочитать базу чатов Codex", err);
}

Error busy(const Error& err) {
  return Wrap("база чатов Codex занята, закройте Codex и попробуйте ещё раз", err);
}

// Reads every row of a SELECT of the three columns.
ErrorOr<std::vector<threadRow>> readRows(sqlite::Statement& stmt) {
  std::vector<threadRow> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return Fail(selectFailed(more.error()));
    if (!*more) break;
    std::optional<std::string> id = stmt.text(0);
    if (!id) continue;  // a thread without an id cannot be addressed
    rows.push_back(threadRow{.id = std::move(*id),
                             .rollout = stmt.text(1).value_or(""),
                             .from = stmt.text(2).value_or("")});
  }
  return rows;
}

// Runs a SELECT of the three columns and reads every row.
ErrorOr<std::vector<threadRow>> selectRows(sqlite::Database& db, std::string_view sql,
                                           std::string_view param) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Fail(selectFailed(stmt.error()));
  if (!param.empty()) {
    if (auto bound = stmt->bind(1, param); !bound) return Fail(selectFailed(bound.error()));
  }
  return readRows(*stmt);
}

// A rollout path as stored, without the Windows extended-length prefix.
std::string_view rolloutFile(std::string_view rollout) {
  if (rollout.starts_with("\\\\?\\")) rollout.remove_prefix(4);
  return rollout;
}

// How a move changes the record's moved threads: a move to the gateway adds each thread with
// the provider it came from (the first one known is kept), a move away drops it, the reset
// leaves them to its caller.
enum class MovedChange { keep, add, drop };

// The record's member for pending rollout files. Codex's thread ids are UUIDs, so it is never
// one of them, and a reader that knows only the moved threads skips it (its value is no string).
constexpr std::string_view kPendingMember = "pendingRollouts";

ThreadRecord parseRecord(std::string_view data) {
  ThreadRecord record;
  auto value = json::parse(data);
  if (!value) return record;
  if (const json::Object* object = value->object()) {
    for (const auto& [key, member] : *object) {
      if (const std::string* provider = member.string()) {
        record.moved.emplace(key, *provider);
      } else if (const json::Object* pending = member.object(); pending && key == kPendingMember) {
        for (const auto& [id, path] : *pending)
          if (const std::string* text = path.string()) record.pending.emplace(id, *text);
      }
    }
  } else if (const json::Array* ids = value->array()) {
    // The older form listed the ids only; every one of them came from the subscription.
    for (const json::Value& id : *ids)
      if (const std::string* text = id.string()) record.moved.emplace(*text, "openai");
  }
  return record;
}

// A lock that outlasted the busy wait is Codex at work: the user can do something about that.
Error transactionError(const Error& err) {
  return sqlite::isBusy(err) ? busy(err) : err;
}

Status updateEach(sqlite::Database& db, const std::vector<threadRow>& rows) {
  sqlite::Statement update = TRY(db.prepare("UPDATE threads SET model_provider = ? WHERE id = ?"));
  for (const threadRow& row : rows) {
    TRY(update.bind(1, row.to));
    TRY(update.bind(2, row.id));
    TRY(update.step());
    update.reset();
  }
  return {};
}

// The new providers in one transaction: all of them or none.
Status updateProviders(sqlite::Database& db, const std::vector<threadRow>& rows) {
  if (Status begun = db.exec("BEGIN"); !begun) return Fail(transactionError(begun.error()));
  Status done = updateEach(db, rows);
  if (done) done = db.exec("COMMIT");
  if (!done) {
    // Nothing is committed either way; the rollback ends the transaction that a failed
    // statement or a commit refused as busy leaves open.
    (void)db.exec("ROLLBACK");
    return Fail(transactionError(done.error()));
  }
  return {};
}

// A rollout file after a committed change: left as it was (it already names the provider, or it
// is gone with its thread's transcript), rewritten, or not updated.
enum class RolloutOutcome : char { kept, written, failed };

struct RolloutUpdate {
  RolloutOutcome outcome = RolloutOutcome::kept;
  bool unsealed = false;  // sealed lines were taken out
  bool history = false;   // among them compacted history
};

// Names `provider` in the rollout file; true when the file was rewritten.
ErrorOr<bool> rewriteRollout(std::string_view rollout, std::string_view provider) {
  rollout = rolloutFile(rollout);
  if (rollout.empty()) return Fail(Error("no rollout path"));
  std::string data = TRY(readFile(rollout));
  std::optional<std::string> updated = rolloutWithProvider(data, provider);
  if (!updated) return false;
  TRY(WriteFileAtomic(rollout, *updated));
  return true;
}

// Where a move keeps the lines it takes out of rollout files: beside the database copy, a file
// per thread.
constexpr std::string_view kRemovedLinesDir = "rollout-lines";

// A thread's file name there: its id when that is a plain name (Codex's ids are UUIDs).
std::string removedLinesName(std::string_view id) {
  bool plain =
      !id.empty() && id.size() <= 128 && id.front() != '.' && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
      });
  if (plain) return std::string(id) + ".jsonl";
  return "thread-" + sha256Hex(id).value_or("").substr(0, 32) + ".jsonl";
}

// The text that keeps the lines taken out of a thread's rollout file, each with the thread's id,
// the file and its line number. A file of an earlier move into the same folder keeps its lines
// too.
std::string removedLinesText(const std::string& path, const threadRow& row,
                             const std::vector<RemovedLine>& removed) {
  std::string out;
  if (auto earlier = readFile(path)) out = std::move(*earlier);
  for (const RemovedLine& line : removed)
    out += json::writeCompact(json::Object{{"line", static_cast<int64_t>(line.number)},
                                           {"rollout", row.rollout},
                                           {"text", line.text},
                                           {"thread", row.id}}) +
           "\n";
  return out;
}

// A rollout file on its way to its new content: the temporaries written, not yet on the disk
// nor in place.
struct StagedRollout {
  RolloutUpdate update;
  std::string rollout, temporary;         // empty when there is nothing to replace
  std::string linesPath, linesTemporary;  // empty when no line was taken out
};

// Writes the temporaries of a moved thread's rollout file: the first line names the new
// provider, and the lines sealed for the old one are taken out and kept in `copyDir`.
ErrorOr<StagedRollout> stageRollout(const threadRow& row, std::string_view copyDir) {
  std::string_view rollout = rolloutFile(row.rollout);
  if (rollout.empty()) return Fail(Error("no rollout path"));
  std::string data = TRY(readFile(rollout));
  std::optional<RolloutMove> moved = rolloutMovedTo(data, row.to);
  if (!moved) return StagedRollout{};
  StagedRollout out{
      .update = {.outcome = RolloutOutcome::written, .unsealed = !moved->removed.empty()},
      .rollout = std::string(rollout)};
  if (out.update.unsealed) {
    std::string dir = joinPath(copyDir, kRemovedLinesDir);
    // Not kept, the file stays as it is and counts as not updated, never as gone.
    auto keep = [&]() -> Status {
      TRY(makeDirAll(dir, 0700));
      out.linesPath = joinPath(dir, removedLinesName(row.id));
      out.linesTemporary =
          TRY(writeTemporary(out.linesPath, removedLinesText(out.linesPath, row, moved->removed)));
      return {};
    };
    if (Status kept = keep(); !kept) return Fail(Error(kept.error().text()));
    out.update.history = std::ranges::any_of(
        moved->removed, [](const RemovedLine& l) { return l.kind == SealedLine::history; });
  }
  auto temporary = writeTemporary(rollout, moved->data);
  if (!temporary) {
    removeFile(out.linesTemporary).ignoreError();
    return Fail(temporary.error());
  }
  out.temporary = std::move(*temporary);
  return out;
}

// Flushes each folder once; a folder not on the disk may bring back an old file after a power
// cut, still whole, which no file counts as failed for.
void syncFolders(const std::vector<std::string>& files) {
  std::set<std::string> dirs;
  for (const std::string& file : files)
    if (!file.empty()) dirs.insert(dirName(file));
  for (const std::string& dir : dirs) syncDir(dir.empty() ? "." : dir).ignoreError();
}

// One batch of rollout files, each replaced atomically, with one wait for the disk for all:
// every temporary is written, then all are put on the disk together, then the kept lines take
// their places (on the disk before any rollout file changes), then the rollout files.
void updateBatch(std::span<const threadRow> rows, std::string_view copyDir,
                 std::span<RolloutUpdate> outcomes) {
  std::vector<StagedRollout> staged(rows.size());
  forEachAtOnce(rows.size(), kRolloutWriters, [&](size_t i) {
    ErrorOr<StagedRollout> made = stageRollout(rows[i], copyDir);
    if (made)
      staged[i] = std::move(*made);
    else if (!Is(made.error(), ErrNotExist()))
      staged[i].update.outcome = RolloutOutcome::failed;
  });
  auto fail = [](StagedRollout& file) {
    for (std::string* tmp : {&file.linesTemporary, &file.temporary})
      if (!tmp->empty()) removeFile(*tmp).ignoreError(), tmp->clear();
    file.update = {.outcome = RolloutOutcome::failed};
  };
  std::vector<std::string> temporaries;
  for (const StagedRollout& file : staged)
    for (const std::string* tmp : {&file.linesTemporary, &file.temporary})
      if (!tmp->empty()) temporaries.push_back(*tmp);
  if (!syncFiles(temporaries)) {
    for (StagedRollout& file : staged)
      if (!file.temporary.empty()) fail(file);
  }

  // Renames wait on the file system (a replaced file's blocks are freed, on some disks
  // discarded), so they too run several at once; each stage is whole before the next begins.
  forEachAtOnce(staged.size(), kRolloutWriters, [&](size_t i) {
    StagedRollout& file = staged[i];
    if (file.linesTemporary.empty()) return;
    if (!replaceFile(file.linesTemporary, file.linesPath)) {
      file.linesTemporary.clear();  // the rename removed it
      fail(file);
    }
  });
  std::vector<std::string> kept;
  for (const StagedRollout& file : staged)
    if (!file.linesTemporary.empty()) kept.push_back(file.linesPath);
  // The folder of kept lines may be new, and its entry in the copy's folder must last as well.
  if (!kept.empty()) kept.push_back(joinPath(copyDir, kRemovedLinesDir));
  syncFolders(kept);

  forEachAtOnce(staged.size(), kRolloutWriters, [&](size_t i) {
    StagedRollout& file = staged[i];
    if (!file.temporary.empty() && !replaceFile(file.temporary, file.rollout)) {
      file.temporary.clear();  // the rename removed it
      file.update = {.outcome = RolloutOutcome::failed};
    }
  });
  std::vector<std::string> replaced;
  for (size_t i = 0; i < staged.size(); ++i) {
    if (!staged[i].temporary.empty()) replaced.push_back(staged[i].rollout);
    outcomes[i] = staged[i].update;
  }
  syncFolders(replaced);
}

// Each row's rollout file, in batches that bound the temporaries a stopped run can leave.
std::vector<RolloutUpdate> updateRollouts(const std::vector<threadRow>& rows,
                                          std::string_view copyDir) {
  std::vector<RolloutUpdate> outcomes(rows.size());
  for (size_t start = 0; start < rows.size(); start += kRolloutBatch) {
    size_t count = std::min(kRolloutBatch, rows.size() - start);
    updateBatch(std::span(rows).subspan(start, count), copyDir,
                std::span(outcomes).subspan(start, count));
  }
  return outcomes;
}

// The record's pending files that this move does not take anyway, each to be brought in line
// with its thread as the database has it now. A thread that is gone, or has no provider or no
// file to name it in, leaves nothing to do.
ErrorOr<std::vector<threadRow>> pendingRows(sqlite::Database& db, const PendingRollouts& pending,
                                            const std::vector<threadRow>& moving) {
  std::vector<threadRow> out;
  if (pending.empty()) return out;
  std::set<std::string_view> taken;
  for (const threadRow& row : moving) taken.insert(row.id);
  auto stmt = db.prepare(std::string(kSelectColumns) + " WHERE id = ?");
  if (!stmt) return Fail(selectFailed(stmt.error()));
  for (const auto& [id, path] : pending) {
    if (taken.contains(id)) continue;
    if (auto bound = stmt->bind(1, id); !bound) return Fail(selectFailed(bound.error()));
    for (threadRow& row : TRY(readRows(*stmt))) {
      if (row.from.empty() || rolloutFile(row.rollout).empty()) continue;
      row.to = row.from;
      out.push_back(std::move(row));
    }
    stmt->reset();
  }
  return out;
}

// Copy, record, transaction, rollout files: the change itself, shared by every kind of move,
// together with the retry of the record's pending files.
//
// Before the commit the record names each thread about to move to the gateway as moved, and
// each moving thread's file as pending: a run that dies after the commit leaves a restore able
// to send the threads back, and the next move able to mend the files it did not reach. After
// the files, the record keeps pending only those that failed, and drops the threads a move away
// took. A record that says more than happened is harmless: a move back takes only threads on
// the gateway, and a pending file is only brought in line with the database.
ErrorOr<ThreadMove> moveRows(sqlite::Database& db, std::string_view dbPath,
                             std::string_view codexHome, std::string_view copyDir,
                             std::vector<threadRow> rows, MovedChange change) {
  std::string recordPath = movedThreadsFile(codexHome);
  std::optional<std::string> recordBefore;
  if (auto data = readFile(recordPath)) recordBefore = std::move(*data);
  const ThreadRecord initial = parseRecord(recordBefore.value_or(""));
  if (rows.empty() && initial.pending.empty()) return ThreadMove{};
  std::vector<threadRow> retry = TRY(pendingRows(db, initial.pending, rows));

  ThreadMove out;
  ThreadRecord record = initial;
  if (!rows.empty()) {
    out.copy = TRY(copyStateDB(db, dbPath, copyDir));
    for (const threadRow& row : rows) {
      if (change == MovedChange::add) record.moved.try_emplace(row.id, row.from);
      if (!rolloutFile(row.rollout).empty()) record.pending[row.id] = row.rollout;
    }
    TRY(writeThreadRecord(codexHome, record));
    if (Status updated = updateProviders(db, rows); !updated) {
      // Nothing moved: the record goes back to what it was (a best effort, see above).
      Status back =
          recordBefore ? WriteFileAtomic(recordPath, *recordBefore) : removeFile(recordPath);
      back.ignoreError();
      return Fail(updated.error());
    }
  }

  std::vector<threadRow> files = rows;
  files.insert(files.end(), retry.begin(), retry.end());
  std::vector<RolloutUpdate> outcomes = updateRollouts(files, copyDir);
  record.pending.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    out.unsealed += outcomes[i].unsealed;
    out.history += outcomes[i].history;
    if (outcomes[i].outcome == RolloutOutcome::failed) {
      out.failed.push_back(files[i].rollout);
      // A thread without a file to name it in cannot be mended by trying again.
      if (!rolloutFile(files[i].rollout).empty())
        record.pending.emplace(files[i].id, files[i].rollout);
    } else if (outcomes[i].outcome == RolloutOutcome::written && i >= rows.size()) {
      ++out.mended;
    }
  }
  if (change == MovedChange::drop)
    for (const threadRow& row : rows) record.moved.erase(row.id);
  if (!rows.empty() || record != initial) TRY(writeThreadRecord(codexHome, record));
  out.moved = static_cast<int>(rows.size());
  out.rows = std::move(rows);
  return out;
}

}  // namespace

std::string historyReplacedText(int count) {
  return fmt::format("Сжатая история чатов заменена полной: {}", count);
}

std::string codexStateDB(std::string_view codexHome) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(pathFromUTF8(codexHome), ec), end; !ec && it != end;
       it.increment(ec))
    names.push_back(pathToUTF8(it->path().filename()));
  if (ec) return {};
  std::ranges::sort(names);
  std::string best;
  for (const std::string& name : names) {
    std::string_view number = stateNumber(name);
    if (number.empty()) continue;
    if (best.empty() || numberLess(stateNumber(best), number)) best = name;
  }
  return best.empty() ? std::string() : joinPath(codexHome, best);
}

ErrorOr<sqlite::Database> openStateDB(std::string_view path) {
  return sqlite::Database::open(path, kBusyWait);
}

ErrorOr<std::vector<threadRow>> threadsToMove(sqlite::Database& db, std::string_view codexHome,
                                              bool toGateway) {
  std::vector<threadRow> rows;
  if (toGateway) {
    rows = TRY(selectRows(
        db,
        std::string(kSelectColumns) + " WHERE model_provider IS NOT NULL AND model_provider <> ?",
        kCodexProvider));
    for (threadRow& row : rows) row.to = kCodexProvider;
  } else {
    std::vector<threadRow> onGateway = TRY(
        selectRows(db, std::string(kSelectColumns) + " WHERE model_provider = ?", kCodexProvider));
    MovedThreads moved = readMoved(codexHome);
    for (threadRow& row : onGateway) {
      auto it = moved.find(row.id);
      if (it == moved.end() || it->second.empty()) continue;  // it was on the gateway before us
      row.to = it->second;
      rows.push_back(std::move(row));
    }
  }
  std::ranges::sort(rows, {}, &threadRow::id);
  return rows;
}

ErrorOr<int> CodexThreadsToMove(std::string_view codexHome, bool toGateway) {
  std::string path = codexStateDB(codexHome);
  if (path.empty()) return 0;
  sqlite::Database db = TRY(openStateDB(path));
  return static_cast<int>(TRY(threadsToMove(db, codexHome, toGateway)).size());
}

ErrorOr<ThreadMove> MoveCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                     bool toGateway) {
  std::string path = codexStateDB(codexHome);
  if (path.empty()) return ThreadMove{};
  sqlite::Database db = TRY(openStateDB(path));
  std::vector<threadRow> rows = TRY(threadsToMove(db, codexHome, toGateway));
  return moveRows(db, path, codexHome, copyDir, std::move(rows),
                  toGateway ? MovedChange::add : MovedChange::drop);
}

ErrorOr<std::vector<threadRow>> allThreads(sqlite::Database& db) {
  return selectRows(db, std::string(kSelectColumns) + " ORDER BY id", {});
}

ErrorOr<std::string> copyStateDB(sqlite::Database& db, std::string_view dbPath,
                                 std::string_view copyDir) {
  TRY(makeDirAll(copyDir, 0700));
  std::string copy = joinPath(copyDir, baseName(dbPath));
  if (Status removed = removeFile(copy); !removed && !Is(removed.error(), ErrNotExist()))
    return Fail(Wrap("не удалось сделать копию базы чатов Codex", removed.error()));
  if (Status copied = db.copyTo(copy); !copied)
    return Fail(Wrap("не удалось сделать копию базы чатов Codex", copied.error()));
  return copy;
}

namespace {

ErrorOr<ThreadMove> setProviders(std::string_view codexHome, std::string_view copyDir,
                                 const std::function<std::string(const std::string& id)>& wanted,
                                 MovedChange change) {
  std::string path = codexStateDB(codexHome);
  if (path.empty()) return ThreadMove{};
  sqlite::Database db = TRY(openStateDB(path));
  std::vector<threadRow> rows;
  for (threadRow& row : TRY(allThreads(db))) {
    row.to = wanted(row.id);
    if (!row.to.empty() && row.to != row.from) rows.push_back(std::move(row));
  }
  return moveRows(db, path, codexHome, copyDir, std::move(rows), change);
}

}  // namespace

ErrorOr<ThreadMove> setThreadProviders(
    std::string_view codexHome, std::string_view copyDir,
    const std::function<std::string(const std::string& id)>& wanted) {
  return setProviders(codexHome, copyDir, wanted, MovedChange::keep);
}

ErrorOr<ThreadMove> MoveAllCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                        std::string_view provider) {
  std::string to(provider);
  return setProviders(
      codexHome, copyDir, [&](const std::string&) { return to; },
      provider == kCodexProvider ? MovedChange::add : MovedChange::drop);
}

Status switchRolloutProvider(std::string_view rollout, std::string_view provider) {
  TRY(rewriteRollout(rollout, provider));
  return {};
}

std::string movedThreadsFile(std::string_view codexHome) {
  return joinPath(codexHome, "trovane-threads.json");
}

ThreadRecord readThreadRecord(std::string_view codexHome) {
  auto data = readFile(movedThreadsFile(codexHome));
  return data ? parseRecord(*data) : ThreadRecord{};
}

MovedThreads readMoved(std::string_view codexHome) {
  return readThreadRecord(codexHome).moved;
}

Status writeThreadRecord(std::string_view codexHome, const ThreadRecord& record) {
  json::Object out;
  for (const auto& [id, from] : record.moved) out.emplace(id, from);
  if (!record.pending.empty()) {
    json::Object pending;
    for (const auto& [id, path] : record.pending) pending.emplace(id, path);
    out.emplace(kPendingMember, std::move(pending));
  }
  return WriteFileAtomic(movedThreadsFile(codexHome), json::writeCompact(json::Value(out)));
}

Status forgetMovedThreads(std::string_view codexHome) {
  ThreadRecord record = readThreadRecord(codexHome);
  if (record.pending.empty()) {
    Status removed = removeFile(movedThreadsFile(codexHome));
    if (!removed && !Is(removed.error(), ErrNotExist())) return removed;
    return {};
  }
  return writeThreadRecord(codexHome, ThreadRecord{.pending = std::move(record.pending)});
}

}  // namespace trovane
