// The backup store: dated snapshots of the settings files a run is about to change, and the
// first backup ("original") that "Вернуть как было" brings back.
//
// Layout under the state folder: backups/{app}/{snapshot}/manifest.json with the copies
// "{i}-{name}" beside it, and backups/{app}/original naming the first-backup snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "setup/contract.h"

namespace trovane {

struct backupEntry {
  std::string path;  // exactly as the caller gave it
  bool existed = false;
  std::string copy;  // the copy's name in the snapshot folder; set exactly when `existed`
  bool operator==(const backupEntry&) const = default;
};

struct backupManifest {
  std::string created;  // RFC 3339, local offset
  std::string reason;   // "setup", "before-restore", "switch", "before-reset"
  std::vector<backupEntry> files;

  // The record written as manifest.json; "files" is null when no files were given.
  json::Value toRecord() const;
  // Decodes manifest.json; a failure describes what is wrong with it.
  static ErrorOr<backupManifest> decode(std::string_view data);
};

// The backup area of one application: backups/{app} in the state folder.
std::string backupArea(std::string_view stateDir, std::string_view app);

// Copies `paths` into a new snapshot folder with its manifest and returns the folder. The
// first "setup" snapshot of an application becomes its first backup.
ErrorOr<std::string> Snapshot(std::string_view stateDir, std::string_view app,
                              std::string_view reason, const std::vector<std::string>& paths);
// Creates a new snapshot folder named by the local time, with "-2", "-3"… when taken.
ErrorOr<std::string> newSnapshotDir(std::string_view area);
// The first-backup snapshot folder; fails when there is none, so it also answers whether
// the application can be restored.
ErrorOr<std::string> originalDir(std::string_view stateDir, std::string_view app);

struct OriginalContent {
  std::string data;
  bool existed = false;
};
// One file as it was before the program first changed it.
ErrorOr<OriginalContent> OriginalFile(std::string_view stateDir, std::string_view app,
                                      std::string_view path);
// What the program last wrote over a file since the first backup, kept only while every change
// of the file since then was the program's own. It lets a restore give back the first backup's
// bytes as they were, instead of taking the program's entries out of a file that would then be
// rewritten in the program's own form.
//
// Notes `written`, about to replace `path`, which holds `before` now (nothing: no file). Called
// after the run's snapshot, so that the first backup exists. A failure only means that a later
// restore edits the file rather than copying it back.
Status NoteWrite(std::string_view stateDir, std::string_view app, std::string_view path,
                 const std::optional<std::string>& before, std::string_view written);
// Whether `now` (nothing: no file) is exactly what the program last wrote over `path`, and
// nothing but the program changed the file since the first backup.
bool OnlyOurWrites(std::string_view stateDir, std::string_view app, std::string_view path,
                   const std::optional<std::string>& now);

// Drops the first backup, so that the next configure records a new one.
Status ForgetOriginal(std::string_view stateDir, std::string_view app);
// Puts every file of the first backup back, deleting those that did not exist, after saving
// the current state in one more snapshot. On failure the result so far comes with the error.
RestoreOutcome Restore(std::string_view stateDir, std::string_view app);

}  // namespace trovane
