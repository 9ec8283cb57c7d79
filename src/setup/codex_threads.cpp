#include "setup/codex_threads.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"
#include "setup/codex.h"
#include "setup/codex_rollout.h"

namespace trovane {

namespace {

constexpr std::chrono::milliseconds kBusyWait{5000};
constexpr std::string_view kSelectColumns = "SELECT id, rollout_path, model_provider FROM threads";
constexpr size_t kRolloutWriters = 8;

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

// Runs a SELECT of the three columns and reads every row.
ErrorOr<std::vector<threadRow>> selectRows(sqlite::Database& db, std::string_view sql,
                                           std::string_view param) {
  auto stmt = db.prepare(sql);
  if (!stmt) return Fail(selectFailed(stmt.error()));
  if (!param.empty()) {
    if (auto bound = stmt->bind(1, param); !bound) return Fail(selectFailed(bound.error()));
  }
  std::vector<threadRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return Fail(selectFailed(more.error()));
    if (!*more) break;
    std::optional<std::string> id = stmt->text(0);
    if (!id) continue;  // a thread without an id cannot be addressed
    rows.push_back(threadRow{.id = std::move(*id),
                             .rollout = stmt->text(1).value_or(""),
                             .from = stmt->text(2).value_or("")});
  }
  return rows;
}

// A rollout path as stored, without the Windows extended-length prefix.
std::string_view rolloutFile(std::string_view rollout) {
  if (rollout.starts_with("\\\\?\\")) rollout.remove_prefix(4);
  return rollout;
}

// Whether the rollout file's first line names a provider other than `provider`. Only the first
// line is read (up to a bound), so that checking many long transcripts stays cheap.
bool rolloutNamesOther(std::string_view rollout, std::string_view provider) {
  constexpr size_t kMaxFirstLine = 1 << 20;
  rollout = rolloutFile(rollout);
  if (rollout.empty()) return false;
  ErrorOr<File> file = File::open(rollout, File::Mode::Read);
  if (!file) return false;
  std::string line;
  char buf[16384];
  while (line.size() < kMaxFirstLine && line.find('\n') == std::string::npos) {
    ErrorOr<size_t> n = file->read(buf);
    if (!n || *n == 0) break;
    line.append(buf, *n);
  }
  return rolloutWithProvider(line.substr(0, line.find('\n')), provider).has_value();
}

// The record after `rows` moved: a move to the gateway adds each thread with the provider it
// came from (the first one known is kept), any other move drops it.
MovedThreads afterMove(MovedThreads moved, const std::vector<threadRow>& rows, bool toGateway) {
  for (const threadRow& row : rows) {
    if (toGateway) {
      moved.try_emplace(row.id, row.from);
    } else {
      moved.erase(row.id);
    }
  }
  return moved;
}

// Which record a move keeps: none (the reset), or the moved-threads record of a Codex home.
struct RecordUpdate {
  std::string_view codexHome;
  bool toGateway = false;
};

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

// The rollout files after a committed change: a missing file is fine (the thread's transcript
// is gone), any other failure is listed, in the rows' order. Replacing a file waits on the file
// system far more than on the processor, so several files are replaced at once.
std::vector<std::string> updateRollouts(const std::vector<threadRow>& rows) {
  std::vector<char> failed(rows.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < rows.size();) {
      Status switched = switchRolloutProvider(rows[i].rollout, rows[i].to);
      failed[i] = !switched && !Is(switched.error(), ErrNotExist());
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t n = 1; n < std::min(kRolloutWriters, rows.size()); ++n) helpers.emplace_back(work);
    work();
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < rows.size(); ++i)
    if (failed[i]) paths.push_back(rows[i].rollout);
  return paths;
}

// Copy, record, transaction, rollout files: the change itself, shared by every kind of move.
// A move to the gateway is recorded before the database names the threads moved, so that a run
// that dies after the commit still leaves a restore able to send them back; a move back drops
// them from the record only after the commit, for the same reason. A record naming threads that
// did not move is harmless: a move back takes only threads on the gateway.
ErrorOr<ThreadMove> moveRows(sqlite::Database& db, std::string_view dbPath,
                             std::string_view copyDir, std::vector<threadRow> rows,
                             std::optional<RecordUpdate> record) {
  ThreadMove out;
  out.copy = TRY(copyStateDB(db, dbPath, copyDir));
  MovedThreads next;
  std::optional<std::string> recordBefore;
  if (record) {
    next = afterMove(readMoved(record->codexHome), rows, record->toGateway);
    if (record->toGateway) {
      std::string path = movedThreadsFile(record->codexHome);
      if (auto data = readFile(path)) recordBefore = std::move(*data);
      TRY(writeMoved(record->codexHome, next));
    }
  }
  if (Status updated = updateProviders(db, rows); !updated) {
    if (record && record->toGateway) {
      // Nothing moved: the record goes back to what it was (a best effort, see above).
      std::string path = movedThreadsFile(record->codexHome);
      Status back = recordBefore ? WriteFileAtomic(path, *recordBefore) : removeFile(path);
      back.ignoreError();
    }
    return Fail(updated.error());
  }
  out.failed = updateRollouts(rows);
  if (record && !record->toGateway) TRY(writeMoved(record->codexHome, next));
  out.moved = static_cast<int>(rows.size());
  out.rows = std::move(rows);
  return out;
}

}  // namespace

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
    // Threads we moved whose rollout file still names their old provider: a move that died
    // after its commit, or files Codex held. Moving them again (the database already agrees)
    // mends the files, as the warning about busy files promises.
    MovedThreads moved = readMoved(codexHome);
    std::vector<threadRow> onGateway = TRY(
        selectRows(db, std::string(kSelectColumns) + " WHERE model_provider = ?", kCodexProvider));
    for (threadRow& row : onGateway)
      if (moved.contains(row.id) && rolloutNamesOther(row.rollout, kCodexProvider))
        rows.push_back(std::move(row));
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
  if (rows.empty()) return ThreadMove{};
  return moveRows(db, path, copyDir, std::move(rows),
                  RecordUpdate{.codexHome = codexHome, .toGateway = toGateway});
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
                                 std::optional<RecordUpdate> record) {
  std::string path = codexStateDB(codexHome);
  if (path.empty()) return ThreadMove{};
  sqlite::Database db = TRY(openStateDB(path));
  std::vector<threadRow> rows;
  for (threadRow& row : TRY(allThreads(db))) {
    row.to = wanted(row.id);
    if (!row.to.empty() && row.to != row.from) rows.push_back(std::move(row));
  }
  if (rows.empty()) return ThreadMove{};
  return moveRows(db, path, copyDir, std::move(rows), record);
}

}  // namespace

ErrorOr<ThreadMove> setThreadProviders(
    std::string_view codexHome, std::string_view copyDir,
    const std::function<std::string(const std::string& id)>& wanted) {
  return setProviders(codexHome, copyDir, wanted, std::nullopt);
}

ErrorOr<ThreadMove> MoveAllCodexThreads(std::string_view codexHome, std::string_view copyDir,
                                        std::string_view provider) {
  std::string to(provider);
  return setProviders(
      codexHome, copyDir, [&](const std::string&) { return to; },
      RecordUpdate{.codexHome = codexHome, .toGateway = provider == kCodexProvider});
}

Status switchRolloutProvider(std::string_view rollout, std::string_view provider) {
  rollout = rolloutFile(rollout);
  if (rollout.empty()) return Fail(Error("no rollout path"));
  std::string data = TRY(readFile(rollout));

  std::optional<std::string> updated = rolloutWithProvider(data, provider);
  if (!updated) return {};
  return WriteFileAtomic(rollout, *updated);
}

std::string movedThreadsFile(std::string_view codexHome) {
  return joinPath(codexHome, "trovane-threads.json");
}

MovedThreads readMoved(std::string_view codexHome) {
  MovedThreads moved;
  auto data = readFile(movedThreadsFile(codexHome));
  if (!data) return moved;
  auto value = json::parse(*data);
  if (!value) return moved;
  if (const json::Object* object = value->object()) {
    for (const auto& [id, from] : *object)
      if (const std::string* provider = from.string()) moved.emplace(id, *provider);
  } else if (const json::Array* ids = value->array()) {
    // The older form listed the ids only; every one of them came from the subscription.
    for (const json::Value& id : *ids)
      if (const std::string* text = id.string()) moved.emplace(*text, "openai");
  }
  return moved;
}

Status writeMoved(std::string_view codexHome, const MovedThreads& moved) {
  json::Object record;
  for (const auto& [id, from] : moved) record.emplace(id, from);
  return WriteFileAtomic(movedThreadsFile(codexHome), json::writeCompact(json::Value(record)));
}

}  // namespace trovane
