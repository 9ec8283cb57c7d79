// OpenCode's settings document: the gateway providers, merging them into the user's file,
// reading damaged or oddly saved files, and telling whether OpenCode is connected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "setup/contract.h"

namespace trovane {

// The settings file cannot be read as a settings object.
const Error& ErrOpenCodeDamaged();

// The gateway's part of the settings: "$schema", "model" and the providers of the non-empty lines.
json::Object OpenCodeConfig(std::string_view base, std::string_view key,
                            const std::vector<Model>& claude, const std::vector<Model>& gpt,
                            const std::vector<Model>& other, std::string_view claudeDefault,
                            std::string_view gptDefault);

std::string OpenCodeConfigDir(const std::string& home);
// "opencode.jsonc" in `dir` when it exists, else "opencode.json".
std::string OpenCodeConfigFile(const std::string& dir);

// The existing file's content with the gateway document merged in, in the settings form.
ErrorOr<std::string> ApplyOpenCode(std::string_view existing, const json::Object& document);

// Reads a settings file, also one saved as a quoted JSON string or one that lost its braces.
ErrorOr<json::Object> readOpenCodeConfig(std::string_view data);
// The first JSON value as an object; null gives none.
ErrorOr<std::optional<json::Object>> decodeConfigObject(std::string_view data);

bool OpenCodeConnected(const std::string& home);

}  // namespace trovane
