/*
 * Builds, once, the copy that ResetCodex restores from: the settings file, each thread's provider
 * and the chat database. The manifest is written last and its presence alone marks the reserve as
 * complete, so an interrupted build is thrown away and started again. Once complete, the reserve
 * is left as it is by later calls.
 */
#include "tools/codex/codex_reserve.h"

#include <mutex>

#include "base/timefmt.h"
#include "os/files.h"
#include "setup/backup.h"
#include "tools/codex/codex.h"
#include "tools/codex/codex_threads.h"

namespace trovane {

namespace {

constexpr std::string_view kManifest = "manifest.json";

// The settings file before the program's first change, else as it is now.
struct SettingsSource {
  std::string data;
  bool existed = false;
};

ErrorOr<SettingsSource> settingsBeforeUs(std::string_view stateDir, std::string_view home) {
  std::string path = CodexConfigFile(home);
  // The recorded original wins because the file on disk may already carry the program's changes.
  // Its flag is kept too, since the original may be that there was no file.
  if (auto original = OriginalFile(stateDir, kCodexBackup, path))
    return SettingsSource{std::move(original->data), original->existed};
  auto now = readFile(path);
  if (now) return SettingsSource{std::move(*now), true};
  if (Is(now.error(), ErrNotExist())) return SettingsSource{};
  return Fail(now.error());
}

// Each thread's provider before the program moved it: the record's, else the thread's own.
json::Object providersOf(const std::vector<threadRow>& threads, const MovedThreads& moved) {
  json::Object providers;
  for (const threadRow& thread : threads) {
    auto it = moved.find(thread.id);
    // A thread recorded as "local" and now on "trovane" is saved as "local". An empty record falls
    // back to the thread's own provider, and a thread with neither is left out.
    std::string provider = it != moved.end() && !it->second.empty() ? it->second : thread.from;
    if (!provider.empty()) providers.emplace(thread.id, provider);
  }
  return providers;
}

}  // namespace

json::Value codexReserve::toRecord() const {
  json::Members members{{"created", Created}, {"configExisted", ConfigExisted}};
  if (!DB.empty()) members.emplace_back("db", DB);
  return json::Record{std::move(members)};
}

ErrorOr<codexReserve> codexReserve::decode(std::string_view data) {
  json::Value value = TRY(json::parse(data));
  if (!value.object()) return Fail(Error("the manifest is not an object"));
  codexReserve out{.Created = value.getString("created"), .DB = value.getString("db")};
  const json::Value* existed = value.find("configExisted");
  // This flag decides whether a reset restores the settings file or deletes it, so a manifest
  // without it is refused rather than read as false.
  if (!existed || !existed->boolean())
    return Fail(Error("the manifest does not say whether a settings file existed"));
  out.ConfigExisted = *existed->boolean();
  return out;
}

std::string codexReserveDir(std::string_view stateDir) {
  return joinPath(joinPath(joinPath(stateDir, "backups"), kCodexBackup), "reserve");
}

bool HasCodexReserve(std::string_view stateDir) {
  return statPath(joinPath(codexReserveDir(stateDir), kManifest)).has_value();
}

Status EnsureCodexReserve(std::string_view stateDir, std::string_view home) {
  static std::mutex building;
  std::lock_guard lock(building);
  // Checked under the lock, so a second caller in this process waits and then finds the finished
  // reserve. The lock does not reach other processes.
  if (HasCodexReserve(stateDir)) return {};

  // Without a manifest whatever is there is an unfinished reserve.
  std::string dir = codexReserveDir(stateDir);
  TRY(removeAll(dir));
  // Open to the owner only, like the settings copy below, because config.toml can hold a key.
  TRY(makeDirAll(dir, 0700));

  codexReserve manifest{.Created = rfc3339Local()};
  SettingsSource settings = TRY(settingsBeforeUs(stateDir, home));
  if (settings.existed) TRY(writeFile(joinPath(dir, "config.toml"), settings.data, 0600));
  manifest.ConfigExisted = settings.existed;

  json::Object providers;
  std::string codexHome = CodexHome(home);
  // Without a chat database the provider list is still written, as an empty object, and the
  // manifest names no database.
  if (std::string dbPath = codexStateDB(codexHome); !dbPath.empty()) {
    sqlite::Database db = TRY(openStateDB(dbPath));
    std::vector<threadRow> threads = TRY(allThreads(db));
    TRY(copyStateDB(db, dbPath, dir));
    providers = providersOf(threads, readMoved(codexHome));
    manifest.DB = baseName(dbPath);
  }
  TRY(writeJSONFile(joinPath(dir, "providers.json"), json::Value(std::move(providers))));
  // Must stay the last write: with the manifest in place, HasCodexReserve would accept a
  // half-built reserve and it would never be completed.
  return writeJSONFile(joinPath(dir, kManifest), manifest.toRecord());
}

}  // namespace trovane
