/*
 * Builds the gateway's settings, merges them into the user's OpenCode file and reads that file
 * back to tell whether the gateway is set up. OpenCodeConfig produces a document with "$schema",
 * "model" and "provider", and ApplyOpenCode expects all three in the document it is given. The
 * merge works on strings and returns the new content, leaving the writing to its caller. Reading
 * tolerates several damaged forms, and a file that fits none of them stops the merge with an
 * error.
 */
#include "tools/opencode/opencode.h"

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"

namespace trovane {

namespace {

constexpr std::string_view kSchema = "https://opencode.ai/config.json";
constexpr std::string_view kProviderKeys[] = {"trovane", "trovane-gpt", "trovane-models"};

json::Value provider(std::string_view npm, std::string_view name, std::string_view base,
                     std::string_view key, const std::vector<Model>& models) {
  json::Object list;
  for (const Model& m : models) list[m.ID] = json::Object{{"name", m.Name}};
  return json::Object{
      {"npm", npm},
      {"name", name},
      {"options", json::Object{{"baseURL", std::string(base) + "/v1"}, {"apiKey", key}}},
      {"models", std::move(list)},
  };
}

}  // namespace

const Error& ErrOpenCodeDamaged() {
  static const Error err("файл настроек OpenCode повреждён");
  return err;
}

json::Object OpenCodeConfig(std::string_view base, std::string_view key,
                            const std::vector<Model>& claude, const std::vector<Model>& gpt,
                            const std::vector<Model>& other, std::string_view claudeDefault,
                            std::string_view gptDefault) {
  json::Object providers;
  if (!claude.empty())
    providers["trovane"] = provider("@ai-sdk/anthropic", "trovane", base, key, claude);
  if (!gpt.empty())
    providers["trovane-gpt"] = provider("@ai-sdk/openai", "trovane gpt", base, key, gpt);
  if (!other.empty())
    providers["trovane-models"] =
        provider("@ai-sdk/openai-compatible", "trovane models", base, key, other);

  std::string model;
  // The default model is written as provider key, slash, model ID, so the prefixes must match the
  // keys used above. The order of preference is claude, gpt, other. The middle test also takes the
  // case where all three lists are empty, which keeps other.front() from being called on an empty
  // list.
  if (!claude.empty()) {
    model = "trovane/" + std::string(claudeDefault);
  } else if (!gpt.empty() || other.empty()) {
    model = "trovane-gpt/" + std::string(gptDefault);
  } else {
    model = "trovane-models/" + other.front().ID;
  }
  return json::Object{
      {"$schema", kSchema}, {"model", std::move(model)}, {"provider", std::move(providers)}};
}

std::string OpenCodeConfigDir(const std::string& home) {
  std::string env = getEnv("XDG_CONFIG_HOME");
  // A value of only spaces counts as unset and leads to ".config" under the home folder.
  std::string_view xdg = trimSpace(env);
  if (!xdg.empty()) return pathToUTF8(pathFromUTF8(xdg) / "opencode");
  return pathToUTF8(pathFromUTF8(home) / ".config" / "opencode");
}

std::string OpenCodeConfigFile(const std::string& dir) {
  std::error_code ec;
  auto jsonc = pathFromUTF8(dir) / "opencode.jsonc";
  // symlink_status does not follow links, so a link whose target is absent still counts as the
  // user's chosen file. The error code keeps a failed lookup from throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(jsonc, ec))) return pathToUTF8(jsonc);
  return pathToUTF8(pathFromUTF8(dir) / "opencode.json");
}

ErrorOr<std::optional<json::Object>> decodeConfigObject(std::string_view data) {
  json::Value v = TRY(json::parse(data));
  if (v.isNull()) return std::optional<json::Object>();
  if (json::Object* obj = v.object()) return std::optional<json::Object>(std::move(*obj));
  return Fail(Error("ожидался объект JSON"));
}

// Tries the ordinary form first and the repairs only after it fails. The first attempt's error is
// kept for the final message, since it describes the file as it really is.
ErrorOr<json::Object> readOpenCodeConfig(std::string_view data) {
  auto orEmpty = [](std::optional<json::Object> o) { return o ? std::move(*o) : json::Object{}; };

  std::string text(trimSpace(StripJSONC(data)));
  auto first = decodeConfigObject(text);
  if (first) return orEmpty(std::move(*first));

  // A file saved as one quoted JSON string that holds the settings.
  size_t used = 0;
  // The leftover text tells the two damaged forms apart. In "model": "x" the parser also reads a
  // whole string, "model", but : "x" remains, so the file goes on to the brace repair and becomes
  // {"model": "x"}.
  if (auto whole = json::parse(text, &used);
      whole && whole->isString() && trimSpace(std::string_view(text).substr(used)).empty()) {
    if (auto inner = decodeConfigObject(StripJSONC(*whole->string())))
      return orEmpty(std::move(*inner));
  }
  // A file that lost its outer braces.
  if (text.starts_with('"')) {
    if (auto braced = decodeConfigObject(StripJSONC("{" + text + "}")))
      return orEmpty(std::move(*braced));
  }
  return Fail(
      Wrapped(ErrOpenCodeDamaged().text() + ": " + first.error().text(), ErrOpenCodeDamaged()));
}

ErrorOr<std::string> ApplyOpenCode(std::string_view existing, const json::Object& document) {
  json::Object cfg;
  // A blank file starts from an empty object. An unreadable one returns the error here, so the
  // user's content is not replaced by ours alone.
  if (!trimSpace(existing).empty()) cfg = TRY(readOpenCodeConfig(existing));

  json::Object providers;
  if (auto it = cfg.find("provider"); it != cfg.end() && it->second.isObject())
    providers = *it->second.object();
  // All the gateway's keys go before the new ones are added; otherwise a provider whose model list
  // has become empty would survive with its old key. Providers under other names are kept.
  for (std::string_view key : kProviderKeys) {
    if (auto it = providers.find(key); it != providers.end()) providers.erase(it);
  }
  if (const json::Object* ours = document.at("provider").object())
    for (const auto& [k, v] : *ours) providers[k] = v;

  cfg["provider"] = std::move(providers);
  cfg["model"] = document.at("model");
  if (!cfg.contains("$schema")) cfg["$schema"] = document.at("$schema");
  return json::writeSettings(json::Value(std::move(cfg)));
}

bool OpenCodeConnected(const std::string& home) {
  auto data = readFile(OpenCodeConfigFile(OpenCodeConfigDir(home)));
  if (!data) return false;
  auto cfg = readJSONObject(*data);
  if (!cfg) return false;
  auto it = cfg->find("provider");
  // A file that is absent or unreadable, or has no provider object, simply means not connected; no
  // error reaches the caller.
  if (it == cfg->end() || !it->second.isObject()) return false;
  for (std::string_view key : {"trovane", "trovane-gpt"}) {
    const json::Value* p = it->second.find(key);
    if (p && !p->isNull()) return true;
  }
  return false;
}

}  // namespace trovane
