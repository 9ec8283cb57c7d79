// The setup engine as the web window sees it. Pieces that this version does not have yet
// answer with an honest error instead of pretending.
#include "app/webui.h"
#include "setup/api.h"
#include "setup/backup.h"
#include "setup/installers.h"
#include "setup/keystore.h"
#include "setup/models.h"
#include "setup/opencode.h"

namespace trovane {

namespace {

Error notBuilt(std::string_view what) {
  return UserError(std::string(what) + " в этой версии программы ещё не поддерживается");
}

}  // namespace

WebEngine DefaultWebEngine() {
  WebEngine e;
  e.models = [](const Context& ctx, const std::string& base, const std::string& key,
                std::shared_ptr<http::Client> client) {
    return API{base, key, std::move(client)}.Models(ctx);
  };
  e.isNoTokens = [](const Error& err) { return Is(err, ErrNoTokens()); };
  e.lines = LinesFromModelIDs;
  e.saveKey = SaveKey;
  e.forgetKey = ForgetKey;

  e.runs = [](std::string_view app) -> const AppRuns& { return RunsForApp(app); };
  e.equip = [download = http::NewClient(http::DownloadClientOptions())](
                Options& opts, const std::string& id) { EquipOptions(opts, id, download); };
  e.switchCodex = [](const Context&, Reporter&, Options, bool) -> ConfigureOutcome {
    return {.err = notBuilt("переключение Codex")};
  };
  e.resetCodex = [](Reporter&, Options) -> Status { return Fail(notBuilt("сброс Codex")); };
  e.restartCodex = [](Reporter&, Options) -> Status { return Fail(notBuilt("перезапуск Codex")); };

  auto none = [] { return std::optional<std::string>(); };
  e.findDesktop = findDesktop;
  e.findOpenCodeCLI = FindOpenCodeCLI;
  e.findCodex = e.findChatGPT = e.findClaude = e.findClaudeDesktop = none;
  e.launch = Launch;
  e.restartOpenCode = RestartOpenCode;
  e.closeClaudeDesktop = e.launchClaudeDesktop = []() -> Status {
    return Fail(notBuilt("перезапуск Claude Desktop"));
  };

  auto off = [](const std::string&) { return false; };
  e.openCodeConnected = OpenCodeConnected;
  e.codexConnected = e.claudeConnected = off;
  e.claudeDesktopConnected = [] { return false; };
  e.codexState = [](const std::string&) { return WebEngine::CodexState{}; };
  e.codexSubscription = off;
  e.codexReserve = off;
  e.canRestore = [](const std::string& stateDir, const std::string& backup) {
    return originalDir(stateDir, backup).has_value();
  };

  e.usage = [](const Context&, std::shared_ptr<http::Client>, const std::string&,
               const std::string&) -> ErrorOr<json::Value> {
    return Fail(notBuilt("статистика расхода"));
  };
  e.isUsageUnavailable = [](const Error&) { return false; };

  e.applyUpdate = [](const std::string&) -> Status { return Fail(notBuilt("обновление")); };
  e.openURL = openInBrowser;
  e.titleBar = [](bool) {};
  return e;
}

}  // namespace trovane
