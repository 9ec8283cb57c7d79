/*
 * Sorts running processes into Codex's app and CLI lists, and closes them through callbacks that
 * the platform code supplies. What counts as Codex is decided in one place; the closing steps list
 * the processes again after each stage, since a close request reports no result.
 */
#include "tools/codex/install_codex.h"

namespace trovane {

std::vector<proc> listProcs() {
  return listProcesses(true);
}

CodexProcs codexProcsOf(const std::vector<proc>& procs) {
  CodexProcs out;
  for (const proc& p : procs) {
    // The name alone is not enough: a chatgpt.exe outside the package folder goes into neither
    // list and is never closed.
    if (p.name == "chatgpt.exe" && p.path.find("\\OpenAI.Codex_") != std::string::npos) {
      out.app.push_back(p);
    } else if (p.name.starts_with("codex") && !p.path.empty() &&
               p.name.find("sandbox-service") == std::string::npos) {
      out.cli.push_back(p);
    }
  }
  return out;
}

ErrorOr<std::string> fetchCodexScript(const Context& ctx, http::Client& client,
                                      std::string_view address,
                                      std::span<const std::string_view> hosts,
                                      std::span<const std::string_view> schemes) {
  return fetchScript(
      ctx, client, address,
      ScriptOrigin{.site = "OpenAI", .tool = "Codex", .hosts = hosts, .schemes = schemes});
}

Status closeCodexWith(const CodexCloser& closer) {
  using namespace std::chrono_literals;
  CodexProcs first = closer.list();
  for (const proc& p : first.app) closer.close(p, false);
  if (closer.askCLI)
    for (const proc& p : first.cli) closer.close(p, false);
  auto waiting = [&] {
    CodexProcs now = closer.list();
    return closer.askCLI ? !now.empty() : !now.app.empty();
  };
  // 20 waits of 250 ms make the 5 seconds; the loop ends early once nothing that was asked
  // remains.
  for (int i = 0; i < 20 && waiting(); ++i) closer.sleep(250ms);
  // Each round lists anew, so a process started meanwhile is caught too.
  for (int round = 0; round < 3; ++round) {
    CodexProcs left = closer.list();
    if (left.empty()) break;
    for (const proc& p : left.app) closer.close(p, true);
    for (const proc& p : left.cli) closer.close(p, true);
    closer.sleep(1s);
  }
  if (!closer.list().empty()) return Fail(UserError("Codex всё ещё открыт, закройте его вручную"));
  return {};
}

}  // namespace trovane
