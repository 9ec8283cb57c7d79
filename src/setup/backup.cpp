#include "setup/backup.h"

#include <fmt/format.h>

#include <map>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "os/files.h"

namespace trovane {

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kPointer = "original";
// In the first-backup folder: what the program last wrote over each file since then.
constexpr std::string_view kWritten = "written.json";

Error noBackup() {
  return UserError("резервной копии нет: программа ещё ничего не меняла");
}

// Plain wraps, here and for a file that cannot be read: what went wrong stays in what is shown.
Error damaged(Error cause) {
  return Wrap("резервная копия повреждена", std::move(cause));
}

// Names inside the area are ones we wrote: a single path component. Anything else in a
// manifest or pointer means the file was damaged, and must not lead outside the snapshot.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && baseName(name) == name;
}

ErrorOr<backupEntry> decodeEntry(const json::Value& v) {
  if (!v.isObject()) return Fail(Error("в манифесте запись о файле не является объектом"));
  backupEntry e{.path = TRY(v.stringMember("path")),
                .existed = TRY(v.boolMember("existed")),
                .copy = TRY(v.stringMember("copy"))};
  if (e.path.empty()) return Fail(Error("в манифесте у файла нет пути"));
  if (e.existed && !plainName(e.copy))
    return Fail(Error(fmt::format("в манифесте неверное имя копии {}", quote(e.copy))));
  return e;
}

std::string pointerPath(std::string_view stateDir, std::string_view app) {
  return joinPath(backupArea(stateDir, app), kPointer);
}

// The manifest of a snapshot: a read failure as it is, a decoding failure as damage.
ErrorOr<backupManifest> readManifest(std::string_view dir) {
  std::string data = TRY(readFile(joinPath(dir, kManifest)));
  ErrorOr<backupManifest> manifest = backupManifest::decode(data);
  if (!manifest) return Fail(damaged(manifest.error()));
  return manifest;
}

// Path -> SHA-256 of what the program last wrote over it. A missing or damaged record reads as
// an empty one: a restore then edits the file, as it does for backups made before the record.
std::map<std::string, std::string> readWritten(std::string_view dir) {
  std::map<std::string, std::string> out;
  auto data = readFile(joinPath(dir, kWritten));
  if (!data) return out;
  auto value = json::parse(*data);
  if (!value) return out;
  auto files = value->arrayMember("files");
  if (!files || !*files) return out;
  for (const json::Value& file : **files) {
    auto path = file.stringMember("path");
    auto digest = file.stringMember("sha256");
    if (path && digest && !path->empty() && !digest->empty()) out[*path] = *digest;
  }
  return out;
}

// Whether `content` (nothing: no file) is what `digests` says the program last wrote over `path`.
bool lastWritten(const std::map<std::string, std::string>& digests, const std::string& path,
                 const std::optional<std::string>& content) {
  auto it = digests.find(path);
  if (it == digests.end() || !content) return false;
  auto digest = sha256Hex(*content);
  return digest && *digest == it->second;
}

Status writeWritten(std::string_view dir, const std::map<std::string, std::string>& digests) {
  json::Array files;
  for (const auto& [path, digest] : digests)
    files.emplace_back(json::Record{{{"path", path}, {"sha256", digest}}});
  return writeJSONFile(joinPath(dir, kWritten), json::Record{{{"files", std::move(files)}}});
}

}  // namespace

json::Value backupManifest::toRecord() const {
  json::Value list = nullptr;
  if (!files.empty()) {
    json::Array entries;
    for (const backupEntry& e : files) {
      json::Members m{{"path", e.path}, {"existed", e.existed}};
      if (!e.copy.empty()) m.emplace_back("copy", e.copy);
      entries.emplace_back(json::Record{std::move(m)});
    }
    list = std::move(entries);
  }
  return json::Record{{{"created", created}, {"reason", reason}, {"files", std::move(list)}}};
}

ErrorOr<backupManifest> backupManifest::decode(std::string_view data) {
  json::Value v = TRY(json::parse(data));
  if (!v.isObject()) return Fail(Error("манифест не является объектом JSON"));
  backupManifest m{.created = TRY(v.stringMember("created")),
                   .reason = TRY(v.stringMember("reason"))};
  if (const json::Array* files = TRY(v.arrayMember("files")))
    for (const json::Value& item : *files) m.files.push_back(TRY(decodeEntry(item)));
  return m;
}

std::string backupArea(std::string_view stateDir, std::string_view app) {
  return joinPath(joinPath(stateDir, "backups"), app);
}

ErrorOr<std::string> newSnapshotDir(std::string_view area) {
  TRY(makeDirAll(area, 0700));
  std::string stamp = localTimeStamp();
  for (int n = 1;; ++n) {
    std::string dir = joinPath(area, n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    Status made = makeDir(dir, 0700);
    if (made) return dir;
    // The bound only guards against a file system that claims every name is taken.
    if (!Is(made.error(), ErrExist()) || n == 10000) return Fail(made.error());
  }
}

ErrorOr<std::string> Snapshot(std::string_view stateDir, std::string_view app,
                              std::string_view reason, const std::vector<std::string>& paths) {
  std::string area = backupArea(stateDir, app);
  std::string dir = TRY(newSnapshotDir(area));
  backupManifest manifest{.created = rfc3339Local(), .reason = std::string(reason)};
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    ErrorOr<std::string> data = readFile(path);
    if (!data) {
      if (!Is(data.error(), ErrNotExist()))
        return Fail(Wrap(fmt::format("не удалось прочитать {}", path), data.error()));
      manifest.files.push_back({.path = path});
      continue;
    }
    // The index keeps files of the same name from different folders apart.
    std::string copy = fmt::format("{}-{}", i, baseName(path));
    TRY(writeFile(joinPath(dir, copy), *data, 0600));
    manifest.files.push_back({.path = path, .existed = true, .copy = copy});
  }
  TRY(writeJSONFile(joinPath(dir, kManifest), manifest.toRecord()));

  // Only the first configure records the first backup; later ones must not move it. An empty
  // pointer left by a killed run would hide the first backup for good, so it is written whole
  // or not at all (the temporary file is owner-only).
  if (reason == "setup") {
    std::string pointer = joinPath(area, kPointer);
    if (Status st = statPath(pointer); !st && Is(st.error(), ErrNotExist()))
      TRY(WriteFileAtomic(pointer, baseName(dir)));
  }
  return dir;
}

ErrorOr<std::string> originalDir(std::string_view stateDir, std::string_view app) {
  std::string area = backupArea(stateDir, app);
  std::string text = TRY(readFile(joinPath(area, kPointer)));
  std::string_view name = trimSpace(text);
  if (!plainName(name))
    return Fail(Error(fmt::format("неверный указатель первой резервной копии {}", quote(name))));
  std::string dir = joinPath(area, name);
  TRY(statPath(joinPath(dir, kManifest)));
  return dir;
}

ErrorOr<OriginalContent> OriginalFile(std::string_view stateDir, std::string_view app,
                                      std::string_view path) {
  ErrorOr<std::string> dir = originalDir(stateDir, app);
  if (!dir) return Fail(noBackup());
  backupManifest manifest = TRY(readManifest(*dir));
  for (const backupEntry& e : manifest.files) {
    if (e.path != path) continue;
    if (!e.existed) return OriginalContent{};
    ErrorOr<std::string> data = readFile(joinPath(*dir, e.copy));
    if (!data) return Fail(damaged(data.error()));
    return OriginalContent{.data = std::move(*data), .existed = true};
  }
  return Fail(UserError(fmt::format("в резервной копии нет файла {}", path)));
}

Status NoteWrite(std::string_view stateDir, std::string_view app, std::string_view path,
                 const std::optional<std::string>& before, std::string_view written) {
  std::string dir = TRY(originalDir(stateDir, app));
  std::map<std::string, std::string> digests = readWritten(dir);
  std::string key(path);
  // The file is as the first backup has it, or as the program last left it: every change since
  // the first backup is then the program's own, and so is the next.
  bool ours = lastWritten(digests, key, before);
  if (!ours) {
    auto original = OriginalFile(stateDir, app, path);
    ours = original && original->existed == before.has_value() &&
           (!before || original->data == *before);
  }
  if (ours) {
    digests[key] = TRY(sha256Hex(written));
  } else if (digests.erase(key) == 0) {
    return {};
  }
  return writeWritten(dir, digests);
}

bool OnlyOurWrites(std::string_view stateDir, std::string_view app, std::string_view path,
                   const std::optional<std::string>& now) {
  if (!now) return false;
  auto dir = originalDir(stateDir, app);
  if (!dir) return false;
  return lastWritten(readWritten(*dir), std::string(path), now);
}

Status ForgetOriginal(std::string_view stateDir, std::string_view app) {
  Status removed = removeFile(pointerPath(stateDir, app));
  if (!removed && !Is(removed.error(), ErrNotExist())) return removed;
  return {};
}

RestoreOutcome Restore(std::string_view stateDir, std::string_view app) {
  RestoreOutcome out;
  auto fail = [&out](Error err) {
    out.err = std::move(err);
    return std::move(out);
  };

  ErrorOr<std::string> dir = originalDir(stateDir, app);
  if (!dir) return fail(noBackup());
  ErrorOr<backupManifest> manifest = readManifest(*dir);
  if (!manifest) return fail(manifest.error());

  // The current state is saved first, so a restore never loses anything.
  std::vector<std::string> paths;
  for (const backupEntry& e : manifest->files) paths.push_back(e.path);
  ErrorOr<std::string> saved = Snapshot(stateDir, app, "before-restore", paths);
  if (!saved) return fail(saved.error());
  out.result.Saved = *saved;

  for (const backupEntry& e : manifest->files) {
    if (e.existed) {
      ErrorOr<std::string> data = readFile(joinPath(*dir, e.copy));
      if (!data) return fail(damaged(data.error()));
      if (Status written = WriteFileAtomic(e.path, *data); !written) return fail(written.error());
      out.result.Restored.push_back(e.path);
      continue;
    }
    Status removed = removeFile(e.path);
    if (removed) {
      out.result.Removed.push_back(e.path);
    } else if (!Is(removed.error(), ErrNotExist())) {
      return fail(removed.error());
    }
  }

  // The pointer goes last: after a failure above it stays, and the restore can be repeated.
  if (Status forgotten = ForgetOriginal(stateDir, app); !forgotten) return fail(forgotten.error());
  return out;
}

}  // namespace trovane
