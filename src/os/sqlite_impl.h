// The SQLite functions the wrapper calls, reached through one table so that the Windows build
// can take them from a library loaded at run time. Not for other callers.
#pragma once

#include <sqlite3.h>

#include "base/error.h"

namespace trovane::sqlite::detail {

struct Library {
  decltype(&sqlite3_libversion_number) libversion_number;
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_extended_errcode) extended_errcode;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_clear_bindings) clear_bindings;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_backup_init) backup_init;
  decltype(&sqlite3_backup_step) backup_step;
  decltype(&sqlite3_backup_finish) backup_finish;
};

// The library, loaded on first use; a failure says why it cannot be used.
ErrorOr<const Library*> library();

}  // namespace trovane::sqlite::detail
