// SQLite databases of other programs (Codex's chat store): one connection per object,
// statements with bound parameters only, and a consistent copy of a database in use.
//
// Linux links the system's libsqlite3; Windows loads the system's own winsqlite3.dll at run
// time, from the system folder only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trovane::sqlite {

class Statement;

class Database {
 public:
  // Opens an existing database for reading and writing. A statement that meets a lock held by
  // another connection waits up to `busyTimeout` before it fails as busy.
  static ErrorOr<Database> open(std::string_view path, std::chrono::milliseconds busyTimeout);
  // Creates a new, empty database; a file already at `path` is an error (ErrExist).
  static ErrorOr<Database> create(std::string_view path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // One statement; its parameters are bound through `Statement::bind`, never spliced in.
  ErrorOr<Statement> prepare(std::string_view sql);
  // Runs a statement that takes no parameters and gives no rows (BEGIN, COMMIT, ROLLBACK).
  Status exec(std::string_view sql);

  // Writes a consistent copy of the whole database to `path`, which must not exist yet:
  // "VACUUM INTO ?", or the online backup where the library predates it.
  Status copyTo(std::string_view path);
  // The online backup alone (the fallback of `copyTo`).
  Status backupTo(std::string_view path);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds text to the parameter at `index` (from 1).
  Status bind(int index, std::string_view text);
  // Runs to the next row: true when a row is ready, false when the statement is done.
  ErrorOr<bool> step();
  // A column of the current row as text; nothing for NULL.
  std::optional<std::string> text(int column) const;
  // Makes the statement ready to run again with new bindings.
  void reset();

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Whether the failure is a lock held by another connection (after the busy wait).
bool isBusy(const Error& err);

}  // namespace trovane::sqlite
