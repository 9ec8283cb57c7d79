/*
 * Connects Claude Desktop to the gateway through several JSON files, and undoes it. The library's
 * metadata lists entries and names the applied one by its id, while the settings of an entry sit
 * in a file named after that id. Our entry is recognised by kDesktopEntryName alone in applying,
 * reverting and the connected check. The permission bypass is a separate step that needs an
 * account id, which ClaudeDesktopAccount can supply. Reverting handles the library and the
 * developer settings and leaves the preferences file alone.
 */
#include "tools/claudedesktop/claudedesktop.h"

#include <filesystem>

#include "base/json.h"
#include "os/env.h"
#include "os/files.h"

namespace trovane {

namespace {

// Returns a copy, so a caller that changes it has to store it back into the parent object.
json::Object objectMember(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it != object.end())
    if (const json::Object* member = it->second.object()) return *member;
  return {};
}

json::Array arrayMember(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it != object.end())
    if (const json::Array* member = it->second.array()) return *member;
  return {};
}

bool isOurEntry(const json::Value& entry) {
  const json::Value* name = entry.find("name");
  return entry.isObject() && name && *name == json::Value(kDesktopEntryName);
}

// The ids come from a file the app and the user may edit; only a plain file name may become
// part of a path, so a crafted id can never reach a file outside the library.
bool isPlainName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length is given because the set ends in a NUL character, which a view made from the
  // literal alone would lose. The colon also keeps out names such as "C:x".
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

std::string ClaudeDesktopDirs::devSettings() const {
  return joinPath(Roaming, "developer_settings.json");
}
std::string ClaudeDesktopDirs::library() const {
  return joinPath(Local3p, "configLibrary");
}
std::string ClaudeDesktopDirs::meta() const {
  return joinPath(library(), "_meta.json");
}
std::string ClaudeDesktopDirs::prefs() const {
  return joinPath(Local3p, "claude_desktop_config.json");
}
std::string ClaudeDesktopDirs::appConfig() const {
  return joinPath(Local3p, "config.json");
}
std::string ClaudeDesktopDirs::entryFile(std::string_view id) const {
  return joinPath(library(), std::string(id) + ".json");
}
// The files with fixed names that applying changes. The entry file is not among them, as its name
// depends on the id, and neither is appConfig(), which is only read.
std::vector<std::string> ClaudeDesktopDirs::Files() const {
  return {devSettings(), meta(), prefs()};
}

ErrorOr<std::string> ApplyClaudeDesktop(const ClaudeDesktopDirs& dirs, std::string_view base,
                                        std::string_view key) {
  json::Object developer = TRY(readJSONFile(dirs.devSettings()));
  developer["allowDevTools"] = true;
  TRY(writeJSONFile2(dirs.devSettings(), developer));

  json::Object metadata = TRY(readJSONFile(dirs.meta()));
  json::Array entries = arrayMember(metadata, "entries");
  std::string id;
  // With several entries of ours the last one decides: ids "a1" and then "b2" give "b2". An id
  // such as "../x" is dropped, and an empty result leads to a new id below.
  for (const json::Value& entry : entries) {
    if (!isOurEntry(entry)) continue;
    const std::string* own = entry.find("id") ? entry.find("id")->string() : nullptr;
    id = own && isPlainName(*own) ? *own : std::string();
  }
  if (id.empty()) {
    id = newUUID();
    entries.push_back(json::Object{{"id", id}, {"name", kDesktopEntryName}});
  }
  metadata["entries"] = std::move(entries);
  metadata["appliedId"] = id;

  std::string entryPath = dirs.entryFile(id);
  // The entry file is written whole and not merged, so a second run with another key leaves
  // nothing of the first.
  TRY(writeJSONFile2(entryPath, json::Object{
                                    {"inferenceProvider", "gateway"},
                                    {"inferenceGatewayBaseUrl", base},
                                    {"inferenceGatewayApiKey", key},
                                    {"inferenceCredentialKind", "static"},
                                }));
  // Written after the entry file: if that write fails, the metadata on disk does not yet name an
  // entry without its settings.
  TRY(writeJSONFile2(dirs.meta(), metadata));

  json::Object preferencesFile = TRY(readJSONFile(dirs.prefs()));
  json::Object preferences = objectMember(preferencesFile, "preferences");
  preferences["sidebarMode"] = "epitaxy";
  preferencesFile["preferences"] = std::move(preferences);
  TRY(writeJSONFile2(dirs.prefs(), preferencesFile));
  return entryPath;
}

// Empty when the config cannot be read, has no account or holds something other than a string
// there; the caller cannot tell these apart.
std::string ClaudeDesktopAccount(const ClaudeDesktopDirs& dirs) {
  auto config = readJSONFile(dirs.appConfig());
  if (!config) return {};
  auto it = config->find("lastKnownAccountUuid");
  if (it == config->end() || !it->second.isString()) return {};
  return *it->second.string();
}

// The account becomes a member name in both maps, so the caller needs a real one: an empty string
// would be stored as a name too. Marks of other accounts stay.
Status ApplyClaudeDesktopBypass(const ClaudeDesktopDirs& dirs, const std::string& account) {
  json::Object preferencesFile = TRY(readJSONFile(dirs.prefs()));
  json::Object preferences = objectMember(preferencesFile, "preferences");
  for (std::string_view map :
       {"bypassPermissionsGateByAccount", "bypassPermissionsOptInByAccount"}) {
    json::Object byAccount = objectMember(preferences, map);
    byAccount[account] = true;
    preferences[std::string(map)] = std::move(byAccount);
  }
  preferencesFile["preferences"] = std::move(preferences);
  return writeJSONFile2(dirs.prefs(), preferencesFile);
}

Status RevertClaudeDesktop(const ClaudeDesktopDirs& dirs, std::string_view earlier,
                           bool earlierExisted) {
  json::Object metadata = TRY(readJSONFile(dirs.meta()));
  json::Array kept;
  // The loop runs over a copy of the entries, which is why they can be moved out and `metadata`
  // changed on the way.
  for (json::Value& entry : arrayMember(metadata, "entries")) {
    if (!isOurEntry(entry)) {
      kept.push_back(std::move(entry));
      continue;
    }
    const json::Value* id = entry.find("id");
    if (id && id->string() && isPlainName(*id->string()))
      removeFile(dirs.entryFile(*id->string())).ignoreError();  // a stale entry file harms nothing
    // The applied id is cleared only when it names our entry. If the user has switched to another
    // entry, that choice stays.
    auto applied = metadata.find("appliedId");
    if (id && applied != metadata.end() && applied->second == *id) metadata.erase(applied);
  }

  if (!kept.empty()) {
    metadata["entries"] = std::move(kept);
    TRY(writeJSONFile2(dirs.meta(), metadata));
  } else {
    // A metadata file that is already gone counts as removed, so reverting twice does not fail
    // here.
    if (auto removed = removeFile(dirs.meta()); !removed && !Is(removed.error(), ErrNotExist()))
      return removed;
    // Only an empty library folder goes; anything else in it is left alone.
    std::error_code ignored;
    std::filesystem::remove(pathFromUTF8(dirs.library()), ignored);
  }

  // Unlike the metadata, this file goes back as a whole: the earlier text replaces it, including
  // anything changed in it since.
  if (earlierExisted) return WriteFileAtomic(dirs.devSettings(), earlier);
  if (auto removed = removeFile(dirs.devSettings());
      !removed && !Is(removed.error(), ErrNotExist()))
    return removed;
  return {};
}

// Having our entry in the list is not enough, it must also be the applied one. Metadata that
// cannot be read counts as not connected.
bool ClaudeDesktopConnected(const ClaudeDesktopDirs& dirs) {
  auto metadata = readJSONFile(dirs.meta());
  if (!metadata) return false;
  auto applied = metadata->find("appliedId");
  if (applied == metadata->end()) return false;
  for (const json::Value& entry : arrayMember(*metadata, "entries")) {
    const json::Value* id = entry.find("id");
    if (isOurEntry(entry) && id && *id == applied->second) return true;
  }
  return false;
}

}  // namespace trovane
