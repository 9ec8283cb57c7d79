// Fetching Anthropic's Claude Code install script: only from fixed addresses, only when it
// finally came over https from an allowed host, never larger than 4 MiB and never a web page.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "setup/script_fetch.h"

namespace trovane {

// Tried in this order.
inline constexpr std::string_view kClaudeScriptAddresses[] = {
    "https://claude.ai/install.ps1",
    "https://downloads.claude.ai/claude-code-releases/bootstrap.ps1",
};
// Where the script may come from after redirects: Anthropic's site, its downloads host and the
// cloud storage its releases live in.
inline constexpr std::string_view kClaudeScriptHosts[] = {
    "claude.ai",
    "downloads.claude.ai",
    "storage.googleapis.com",
};
inline constexpr size_t kClaudeScriptLimit = kScriptLimit;

// The script from the first address that gives one; when all fail, the last failure. A
// cancellation ends it at once.
ErrorOr<std::string> fetchClaudeScript(const Context& ctx, http::Client& client,
                                       std::span<const std::string_view> addresses,
                                       std::span<const std::string_view> hosts,
                                       std::span<const std::string_view> schemes = kScriptSchemes);

// The script from one address.
ErrorOr<std::string> fetchClaudeScriptFrom(
    const Context& ctx, http::Client& client, std::string_view address,
    std::span<const std::string_view> hosts,
    std::span<const std::string_view> schemes = kScriptSchemes);

}  // namespace trovane
