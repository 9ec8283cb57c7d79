#include "setup/runs.h"

#include "setup/api.h"
#include "setup/installers.h"
#include "setup/run.h"

namespace trovane {

namespace {

Error notBuilt(std::string_view what) {
  return UserError(std::string(what) + " в этой версии программы ещё не поддерживается");
}

// Every configure run checks the key first, so a bad key is reported before anything else.
ConfigureRun pendingConfigure(std::string what) {
  return [what](const Context&, Reporter&, Options opts) -> ConfigureOutcome {
    if (auto key = CleanKey(opts.Key); !key) return {.err = key.error()};
    return {.err = notBuilt(what)};
  };
}

RestoreRun pendingRestore(std::string what) {
  return [what](Reporter&, Options) -> RestoreOutcome { return {.err = notBuilt(what)}; };
}

}  // namespace

const AppRuns& RunsForApp(std::string_view app) {
  static const AppRuns openCode{ConfigureOpenCode, RestoreOpenCode};
  static const AppRuns codex{pendingConfigure("настройка Codex"),
                             pendingRestore("восстановление настроек Codex")};
  static const AppRuns chatGPT{pendingConfigure("настройка ChatGPT"),
                               pendingRestore("восстановление настроек ChatGPT"), true};
  static const AppRuns claude{pendingConfigure("настройка Claude Code"),
                              pendingRestore("восстановление настроек Claude Code")};
  static const AppRuns desktop{pendingConfigure("настройка Claude Desktop"),
                               pendingRestore("восстановление настроек Claude Desktop")};
  if (app == "codex") return codex;
  if (app == "chatgpt") return chatGPT;
  if (app == "claude") return claude;
  if (app == "claudedesktop") return desktop;
  return openCode;
}

void EquipOptions(Options& options, std::string_view, std::shared_ptr<http::Client> download) {
  options.Installer = NewOpenCodeInstaller(std::move(download));
}

ErrorOr<ChatMove> MoveChats(const std::string&, const std::string&, bool, Reporter&) {
  return Fail(notBuilt("перенос чатов Codex"));
}

}  // namespace trovane
