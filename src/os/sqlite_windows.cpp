// Windows: the system's winsqlite3.dll, loaded at run time from the system folder only, so a
// file of that name planted beside the program or in the current folder is never loaded.
#include <windows.h>

#include "os/sqlite_impl.h"
#include "os/win32.h"
#include "os/winhandle.h"

namespace trovane::sqlite::detail {

namespace {

Error missing(std::optional<Error> cause) {
  return UserError(
      "в Windows не нашлась системная библиотека SQLite (winsqlite3.dll), без неё чаты Codex не "
      "перенести; обновите Windows и попробуйте ещё раз",
      std::move(cause));
}

template <typename Fn>
bool load(HMODULE module, const char* name, Fn& fn) {
  FARPROC proc = GetProcAddress(module, name);
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return proc != nullptr;
}

struct Loaded {
  win::Module module;  // kept loaded for as long as the program runs
  Library lib{};
  std::optional<Error> err;
};

Loaded loadLibrary() {
  Loaded out;
  out.module.reset(LoadLibraryExW(L"winsqlite3.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!out.module) {
    out.err = missing(win::lastError("LoadLibraryExW"));
    return out;
  }
  HMODULE m = out.module.get();
  Library& l = out.lib;
  bool all = load(m, "sqlite3_libversion_number", l.libversion_number) &&
             load(m, "sqlite3_open_v2", l.open_v2) && load(m, "sqlite3_close_v2", l.close_v2) &&
             load(m, "sqlite3_busy_timeout", l.busy_timeout) &&
             load(m, "sqlite3_extended_errcode", l.extended_errcode) &&
             load(m, "sqlite3_errmsg", l.errmsg) && load(m, "sqlite3_errstr", l.errstr) &&
             load(m, "sqlite3_prepare_v2", l.prepare_v2) &&
             load(m, "sqlite3_bind_text", l.bind_text) && load(m, "sqlite3_step", l.step) &&
             load(m, "sqlite3_column_type", l.column_type) &&
             load(m, "sqlite3_column_text", l.column_text) &&
             load(m, "sqlite3_column_bytes", l.column_bytes) && load(m, "sqlite3_reset", l.reset) &&
             load(m, "sqlite3_clear_bindings", l.clear_bindings) &&
             load(m, "sqlite3_finalize", l.finalize);
  if (!all) {
    out.err = missing(win::lastError("GetProcAddress"));
    return out;
  }
  // The online backup serves only libraries too old for VACUUM INTO; its absence is reported
  // when it is needed.
  load(m, "sqlite3_backup_init", l.backup_init);
  load(m, "sqlite3_backup_step", l.backup_step);
  load(m, "sqlite3_backup_finish", l.backup_finish);
  return out;
}

}  // namespace

ErrorOr<const Library*> library() {
  static const Loaded loaded = loadLibrary();
  if (loaded.err) return Fail(*loaded.err);
  return &loaded.lib;
}

}  // namespace trovane::sqlite::detail
