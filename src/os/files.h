// Files: whole-file reads and writes, the atomic replacement of settings files, and JSON
// settings files that may hold comments. Paths are UTF-8 text on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace trovane {

// A name that had to be new already exists; callers test it with `Is`.
const Error& ErrExist();

// The whole file. A missing file gives an error for which Is(err, ErrNotExist()) holds.
// A failed file operation with the system's error code: "<op> <path>: <system text>",
// recognisable as ErrNotExist or ErrExist where it means that.
Error fileError(std::string_view op, std::string_view path, long code);

ErrorOr<std::string> readFile(std::string_view path);
// Creates or truncates the file and writes `data` (not atomic). `perm` applies where the
// platform has permissions.
Status writeFile(std::string_view path, std::string_view data, unsigned perm = 0644);
// Whether a write returns only once its data is on the disk, not just in the system's cache.
enum class Flush { no, toDisk };
// Creates a file that must not exist yet (ErrExist otherwise) and writes `data`; a file that
// could not be written whole is deleted again.
Status writeNewFile(std::string_view path, std::string_view data, unsigned perm,
                    Flush flush = Flush::no);
// Renames `from` to `to`, replacing a file at `to`. On Windows the rename is on the disk when
// this returns.
Status renameFile(std::string_view from, std::string_view to);
// Puts a folder's entries (a rename just made in it) on the disk. POSIX only: a Windows rename
// is written through already, so there this does nothing.
Status syncDir(std::string_view path);
// Deletes a file (not a folder); a missing one gives ErrNotExist.
Status removeFile(std::string_view path);
// Deletes a file or a folder with everything in it; nothing there is success.
Status removeAll(std::string_view path);
// Creates one folder; ErrExist when the name is taken.
Status makeDir(std::string_view path, unsigned perm);
// Creates a folder with all missing parents; an existing folder is success.
Status makeDirAll(std::string_view path, unsigned perm);
// Whether anything is at `path`: success, ErrNotExist, or another failure to look.
Status statPath(std::string_view path);
bool isDir(std::string_view path);
// Whether the path exists and is not a folder.
bool isFile(std::string_view path);

std::string joinPath(std::string_view dir, std::string_view name);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);

// Replaces the file through a temporary file in the same folder and a rename, so a reader
// sees either the whole old or the whole new content, and after a power cut the disk holds one
// of the two as well. Creates the folder when missing.
Status WriteFileAtomic(std::string_view path, std::string_view data);

// The steps of WriteFileAtomic, for replacing many files with one wait for the disk instead of
// one per file: writeTemporary for each, syncFiles for all of them, replaceFile for each, then
// syncDir once for each folder.
//
// The new content in a temporary file beside `path` (the folder made when missing); returns the
// temporary's path. With Flush::no the content is not yet on the disk.
ErrorOr<std::string> writeTemporary(std::string_view path, std::string_view data,
                                    Flush flush = Flush::no);
// Puts the content of files just written on the disk, all of them together: the flushes run
// several at once, so the disk takes the writes of many files between two waits.
Status syncFiles(const std::vector<std::string>& paths);
// Puts one file's content on the disk (its data and what it takes to read it back).
Status syncFile(std::string_view path);
// Renames a temporary over `path`; a temporary that cannot be renamed is removed.
Status replaceFile(std::string_view temporary, std::string_view path);

// JSON with comments to plain JSON: drops a byte order mark, // and /* */ comments and
// commas before } or ]; every other byte stays as it is.
std::string StripJSONC(std::string_view data);

// A settings object from JSON or JSONC text; empty text gives an empty object.
ErrorOr<json::Object> readJSONObject(std::string_view data);
// The settings form: indented, keys in byte order, numbers as read, "<>&" unescaped.
std::string writeJSONObject(const json::Object& object);
// A settings file; a missing one reads as an empty object.
ErrorOr<json::Object> readJSONFile(std::string_view path);
// Replaces a settings file atomically.
Status writeJSONFile2(std::string_view path, const json::Object& object);
// A record of our own (manifests and the like), owner-only, replaced atomically.
Status writeJSONFile(std::string_view path, const json::Value& record);

// A random (version 4) UUID in its lower-case text form.
std::string newUUID();

}  // namespace trovane
