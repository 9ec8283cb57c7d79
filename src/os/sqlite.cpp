/*
 * Drives SQLite through the function table from `detail::library()` and turns its result codes
 * into errors. `Database::open` and `create` report a library that cannot be loaded; later calls
 * rely on that check. A `Database` owns its connection, while a `Statement` owns its prepared
 * statement and keeps the connection pointer only to fetch error messages. The usual path is
 * `prepare`, `bind`, `step` until it gives false, with `text` read between steps.
 */
#include "os/sqlite.h"

#include <fmt/format.h>

#include <utility>

#include "os/files.h"
#include "os/sqlite_impl.h"

namespace trovane::sqlite {

namespace {

using detail::Library;

// Only reached through an open database, so the library is known to be there.
const Library& lib() {
  return **detail::library();
}

// The library's own description of the connection's last failure.
Error failure(sqlite3* db, std::string_view api) {
  // SQLite remembers only the connection's latest error, so this must run before another call on
  // `db` replaces it.
  const Library& l = lib();
  int code = db ? l.extended_errcode(db) : SQLITE_ERROR;
  std::string text = db ? l.errmsg(db) : l.errstr(code);
  return OSError(api, code, text);
}

// For a code that a call returned directly, when the connection may not hold the matching error.
Error failure(int code, std::string_view api) {
  return OSError(api, code, lib().errstr(code));
}

// VACUUM INTO came with SQLite 3.27.0.
constexpr int kVacuumIntoVersion = 3027000;

}  // namespace

ErrorOr<Database> Database::open(std::string_view path, std::chrono::milliseconds busyTimeout) {
  const Library& l = *TRY(detail::library());
  sqlite3* db = nullptr;
  // A plain file name, not a URI: a "?" or "#" in the path stays part of the name.
  int rc = l.open_v2(std::string(path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // Takes ownership before the check because SQLite usually hands back a connection even when
  // opening fails, and that one must be closed too. `db` stays usable for the error text until
  // `owned` goes away.
  Database owned(db);
  if (rc != SQLITE_OK) {
    Error err = db ? failure(db, "sqlite3_open_v2") : failure(rc, "sqlite3_open_v2");
    return Fail(Wrapped(fmt::format("не удалось открыть базу {}: {}", path, err.text()), err));
  }
  l.busy_timeout(db, static_cast<int>(busyTimeout.count()));
  return owned;
}

ErrorOr<Database> Database::create(std::string_view path) {
  const Library& l = *TRY(detail::library());
  // SQLITE_OPEN_CREATE would quietly open an existing file, so a successful stat is the error
  // here. Any stat failure other than absence is passed on, since it leaves open whether the file
  // exists.
  if (Status taken = statPath(path); taken)
    return Fail(Wrapped(fmt::format("{}: файл уже есть", path), ErrExist()));
  else if (!Is(taken.error(), ErrNotExist()))
    return Fail(taken.error());
  sqlite3* db = nullptr;
  int rc = l.open_v2(std::string(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                     nullptr);
  Database owned(db);
  if (rc != SQLITE_OK) {
    Error err = db ? failure(db, "sqlite3_open_v2") : failure(rc, "sqlite3_open_v2");
    return Fail(Wrapped(fmt::format("не удалось создать базу {}: {}", path, err.text()), err));
  }
  return owned;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) lib().close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // `close_v2` puts off the real close until the last statement is finalized, so a `Statement` may
  // be destroyed after its `Database`.
  if (db_) lib().close_v2(db_);
}

ErrorOr<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero. With no tail pointer, only
  // the first statement in `sql` is compiled and the text after it is ignored.
  int rc = lib().prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  Statement owned(db_, stmt);
  if (rc != SQLITE_OK) return Fail(failure(db_, "sqlite3_prepare_v2"));
  return owned;
}

Status Database::exec(std::string_view sql) {
  Statement stmt = TRY(prepare(sql));
  while (TRY(stmt.step())) {
  }
  return {};
}

Status Database::copyTo(std::string_view path) {
  if (lib().libversion_number() < kVacuumIntoVersion) return backupTo(path);
  // VACUUM cannot run inside a transaction, so none may be open on this connection. It gives no
  // rows, so a single step does the whole copy.
  Statement vacuum = TRY(prepare("VACUUM INTO ?"));
  TRY(vacuum.bind(1, path));
  TRY(vacuum.step());
  return {};
}

Status Database::backupTo(std::string_view path) {
  const Library& l = lib();
  // The table may hold null here: the Windows loader treats the backup functions as optional.
  if (!l.backup_init || !l.backup_step || !l.backup_finish)
    return Fail(Error("в этой библиотеке SQLite нет способа скопировать базу"));
  // `create` refuses a path that is taken, so the removal below is not reached for a file that was
  // there before.
  Database target = TRY(create(path));
  // The lambda gathers the failure exits so that the cleanup after it runs for each of them.
  Status copied = [&]() -> Status {
    sqlite3_backup* backup = l.backup_init(target.db_, "main", db_, "main");
    if (!backup) return Fail(failure(target.db_, "sqlite3_backup_init"));
    int step = l.backup_step(backup, -1);  // all pages at once, under one read lock
    // Must run even after a failed step, as it releases the backup; both codes are therefore
    // collected first and judged afterwards.
    int finish = l.backup_finish(backup);
    if (step != SQLITE_DONE) return Fail(failure(step, "sqlite3_backup_step"));
    if (finish != SQLITE_OK) return Fail(failure(target.db_, "sqlite3_backup_finish"));
    return {};
  }();
  // Closes the copy before it may be removed, since Windows does not normally delete a file that
  // SQLite holds open.
  target = Database(nullptr);
  if (!copied) (void)removeFile(path);  // a half copy is no copy; the failure is what counts
  return copied;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) lib().finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) lib().finalize(stmt_);
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `text` need not outlive this call. A
  // statement that has been stepped needs `reset` before it takes new bindings.
  int rc =
      lib().bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Fail(failure(db_, "sqlite3_bind_text"));
  return {};
}

ErrorOr<bool> Statement::step() {
  int rc = lib().step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(failure(db_, "sqlite3_step"));
}

std::optional<std::string> Statement::text(int column) const {
  const Library& l = lib();
  if (l.column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  // The order matters: `column_text` may convert the value to UTF-8, and `column_bytes` then gives
  // the length of that form. The bytes are copied because SQLite's pointer dies with the next step
  // or reset.
  const unsigned char* data = l.column_text(stmt_, column);
  int size = l.column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

void Statement::reset() {
  const Library& l = lib();
  l.reset(stmt_);  // repeats the last step's failure, which `step` has already returned
  // A reset alone keeps the old bindings; clearing them makes parameters that are not bound again
  // NULL.
  l.clear_bindings(stmt_);
}

bool isBusy(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->cause()) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY. The check on the API name keeps an operating system error that is
    // also numbered 5 from counting as busy.
    int primary = static_cast<int>(e->code()) & 0xFF;
    if (e->api().starts_with("sqlite3_") && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED))
      return true;
  }
  return false;
}

}  // namespace trovane::sqlite
