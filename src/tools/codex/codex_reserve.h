// The reserve copy of Codex as it was before the program first touched it: its settings file,
// every chat's provider and a copy of its chat database. It is made once, before the first
// change, and never updated, so Codex can always be reset to exactly that state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace trovane {

// The reserve's manifest; its presence marks a complete reserve.
struct codexReserve {
  std::string Created;  // RFC 3339, local offset
  bool ConfigExisted = false;
  std::string DB;  // the database copy's name; empty when Codex had no database

  json::Value toRecord() const;
  // Reads manifest.json; a failure says what is wrong with it.
  static ErrorOr<codexReserve> decode(std::string_view data);
};

// backups/codex/reserve in the state folder.
std::string codexReserveDir(std::string_view stateDir);
bool HasCodexReserve(std::string_view stateDir);
// Makes the reserve unless a complete one exists. One call at a time in the whole program.
Status EnsureCodexReserve(std::string_view stateDir, std::string_view home);

}  // namespace trovane
