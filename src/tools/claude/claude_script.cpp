/*
 * Downloads the install script by trying the addresses in order until one passes fetchScript,
 * which gets the allowed hosts and schemes.
 */
#include "tools/claude/claude_script.h"

namespace trovane {

ErrorOr<std::string> fetchClaudeScriptFrom(const Context& ctx, http::Client& client,
                                           std::string_view address,
                                           std::span<const std::string_view> hosts,
                                           std::span<const std::string_view> schemes) {
  return fetchScript(
      ctx, client, address,
      ScriptOrigin{.site = "Anthropic", .tool = "Claude Code", .hosts = hosts, .schemes = schemes});
}

ErrorOr<std::string> fetchClaudeScript(const Context& ctx, http::Client& client,
                                       std::span<const std::string_view> addresses,
                                       std::span<const std::string_view> hosts,
                                       std::span<const std::string_view> schemes) {
  // Keeps only the latest failure. If it is still empty after the loop, the list held no address,
  // which has an error of its own.
  std::optional<Error> last;
  for (std::string_view address : addresses) {
    auto script = fetchClaudeScriptFrom(ctx, client, address, hosts, schemes);
    if (script) return script;
    // Checked before moving on, so a cancelled run does not try the next address and reports the
    // cancellation instead of a download error.
    if (auto err = ctx.err()) return Fail(*err);
    last = script.error();
  }
  if (!last) return Fail(Error("нет адреса установщика Claude Code"));
  return Fail(*last);
}

}  // namespace trovane
