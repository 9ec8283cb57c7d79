/*
 * Edits the text of Claude Code's two JSON files in memory: the apply and revert functions parse
 * the current text, change chosen members and return new text, leaving file access to the caller.
 * Members they do not manage are carried over from the parsed object. Applying and reverting
 * mirror each other through kManagedEnv, kSkipPrompt and the default permission mode, so an entry
 * added to one side has to be added to the other. ClaudeConnected is the one function that reads
 * from disk.
 */
#include "tools/claude/claude.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "os/env.h"
#include "os/files.h"
#include "setup/endpoints.h"
#include "setup/userfolders.h"

namespace trovane {

namespace {

// The "env" entries the program owns; a restore gives each its earlier value or removes it.
constexpr std::array<std::string_view, 6> kManagedEnv = {
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "CLAUDE_CODE_AUTO_MODE_SERVER",
    "ANTHROPIC_API_KEY",
};
constexpr std::string_view kSkipPrompt = "skipDangerousModePermissionPrompt";

// The member `name` of `object` as an object; a missing or other value gives an empty one.
json::Object objectMember(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it != object.end())
    if (const json::Object* member = it->second.object()) return *member;
  return {};
}

// The pointer leads into `object` and is good only while that object lives unchanged. Null stands
// both for a missing member and for one that is not an object.
const json::Object* findObject(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : it->second.object();
}

// Copies `name` from `from` (when it has it) into `to`, else removes it from `to`.
void restoreMember(json::Object& to, const json::Object* from, std::string_view name) {
  // A null `from` means the earlier file had no such object, so the member counts as absent there
  // and is removed.
  if (from) {
    if (auto it = from->find(name); it != from->end()) {
      to.insert_or_assign(std::string(name), it->second);
      return;
    }
  }
  if (auto it = to.find(name); it != to.end()) to.erase(it);
}

bool isTrue(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  return it != object.end() && it->second == json::Value(true);
}

}  // namespace

std::string ClaudeSettingsFile(const std::string& home) {
  return pathToUTF8(pathFromUTF8(home) / ".claude" / "settings.json");
}

std::string ClaudeStateFile(const std::string& home) {
  return pathToUTF8(pathFromUTF8(home) / ".claude.json");
}

ErrorOr<std::string> ApplyClaude(std::string_view current, std::string_view base,
                                 std::string_view key) {
  // Text that does not parse ends here with the error, so no new settings are ever made out of a
  // damaged file.
  json::Object settings = TRY(readJSONObject(current));

  // This is a copy and has to be stored back below. The user's other variables survive in it,
  // while an "env" that is not an object is replaced.
  json::Object env = objectMember(settings, "env");
  // Claude Code prefers its own key over the gateway's token.
  env.erase("ANTHROPIC_API_KEY");
  env["ANTHROPIC_BASE_URL"] = base;
  env["ANTHROPIC_AUTH_TOKEN"] = key;
  env["CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["CLAUDE_CODE_AUTO_MODE_SERVER"] = "0";
  settings["env"] = std::move(env);

  json::Object permissions = objectMember(settings, "permissions");
  permissions["defaultMode"] = "bypassPermissions";
  settings["permissions"] = std::move(permissions);

  settings[std::string(kSkipPrompt)] = true;
  return writeJSONObject(settings);
}

ErrorOr<RevertedClaude> RevertClaude(std::string_view current, std::string_view earlier,
                                     bool earlierExisted) {
  json::Object settings = TRY(readJSONObject(current));
  // A damaged earlier file puts nothing back: the managed members simply go.
  json::Object before = readJSONObject(earlier).value_or(json::Object{});

  // Entries go back one by one, so variables the user added since then stay. If ANTHROPIC_BASE_URL
  // was "x" earlier and FOO is new, the result holds "x" and FOO, and a token that the earlier
  // file lacked is gone.
  json::Object env = objectMember(settings, "env");
  const json::Object* envBefore = findObject(before, "env");
  for (std::string_view name : kManagedEnv) restoreMember(env, envBefore, name);
  if (env.empty()) {
    settings.erase("env");
  } else {
    settings["env"] = std::move(env);
  }

  restoreMember(settings, &before, kSkipPrompt);

  // Only defaultMode is put back; other permission rules beside it stay, and a value that is not
  // an object is left as it is.
  if (auto it = settings.find("permissions"); it != settings.end()) {
    if (json::Object* permissions = it->second.object()) {
      restoreMember(*permissions, findObject(before, "permissions"), "defaultMode");
      if (permissions->empty()) settings.erase(it);
    }
  }

  // Both conditions are needed: a file that existed before is kept even when nothing is left in
  // it, and is then written as an empty object.
  if (settings.empty() && !earlierExisted) return RevertedClaude{.remove = true};
  return RevertedClaude{.data = writeJSONObject(settings)};
}

ErrorOr<OnboardedClaude> ApplyClaudeOnboarding(std::string_view current, std::string_view project) {
  json::Object state = TRY(readJSONObject(current));
  bool changed = false;
  if (!isTrue(state, "hasCompletedOnboarding")) {
    state["hasCompletedOnboarding"] = true;
    changed = true;
  }
  if (!project.empty()) {
    std::string projectKey(project);
    // The project's key is written with forward slashes: C:\Users\me becomes C:/Users/me.
    std::replace(projectKey.begin(), projectKey.end(), '\\', '/');
    json::Object projects = objectMember(state, "projects");
    json::Object entry = objectMember(projects, projectKey);
    if (!isTrue(entry, "hasTrustDialogAccepted")) {
      entry["hasTrustDialogAccepted"] = true;
      projects[projectKey] = std::move(entry);
      state["projects"] = std::move(projects);
      changed = true;
    }
  }
  // The input goes back byte for byte instead of being written out anew, and `changed` stays false
  // so the caller can skip the write.
  if (!changed) return OnboardedClaude{.data = std::string(current)};
  return OnboardedClaude{.data = writeJSONObject(state), .changed = true};
}

bool ClaudeConnected(const std::string& home) {
  // Without a home there is no settings file of this user to look at.
  if (!checkUserFolder(home, "домашняя папка")) return false;
  auto data = readFile(ClaudeSettingsFile(home));
  if (!data) return false;
  auto settings = readJSONObject(*data);
  if (!settings) return false;
  const json::Object* env = findObject(*settings, "env");
  if (!env) return false;
  auto it = env->find("ANTHROPIC_AUTH_TOKEN");
  if (it == env->end()) return false;
  // Null when the token is not a string. A token without the gateway's prefix, such as one the
  // user set for another service, counts as not connected.
  const std::string* token = it->second.string();
  return token && token->size() >= kKeyPrefix.size() && token->starts_with(kKeyPrefix);
}

}  // namespace trovane
