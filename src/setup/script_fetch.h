// Fetching a vendor's install script: only from fixed addresses, only when it finally came
// over https from an allowed host, never larger than 4 MiB and never a web page. A script that
// fails any of these is never written anywhere, let alone run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace trovane {

inline constexpr std::string_view kScriptSchemes[] = {"https"};
// A larger answer is not the small bootstrap script it should be.
inline constexpr size_t kScriptLimit = 4 * 1024 * 1024;

// Where a script comes from, and the names its messages use.
struct ScriptOrigin {
  std::string_view site;                    // the vendor, as in "сайт Anthropic"
  std::string_view tool;                    // the tool the script installs
  std::span<const std::string_view> hosts;  // allowed final hosts, after redirects
  std::span<const std::string_view> schemes = kScriptSchemes;
};

// The script from one address.
ErrorOr<std::string> fetchScript(const Context& ctx, http::Client& client, std::string_view address,
                                 const ScriptOrigin& origin);

}  // namespace trovane
