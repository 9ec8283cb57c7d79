// Linux: the system's libsqlite3, linked in.
#include "os/sqlite_impl.h"

namespace trovane::sqlite::detail {

ErrorOr<const Library*> library() {
  // Filled by position, so the order must match the fields of `Library`. Swapping functions of one
  // signature, such as `sqlite3_step` and `sqlite3_reset`, would still compile. Being static, the
  // table outlives every caller's pointer.
  static const Library linked{
      sqlite3_libversion_number, sqlite3_open_v2,     sqlite3_close_v2,       sqlite3_busy_timeout,
      sqlite3_extended_errcode,  sqlite3_errmsg,      sqlite3_errstr,         sqlite3_prepare_v2,
      sqlite3_bind_text,         sqlite3_step,        sqlite3_column_type,    sqlite3_column_text,
      sqlite3_column_bytes,      sqlite3_reset,       sqlite3_clear_bindings, sqlite3_finalize,
      sqlite3_backup_init,       sqlite3_backup_step, sqlite3_backup_finish,
  };
  return &linked;
}

}  // namespace trovane::sqlite::detail
