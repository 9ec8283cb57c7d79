#include "setup/targets.h"

#include "setup/claude.h"
#include "setup/claude_run.h"
#include "setup/claudedesktop.h"
#include "setup/codex.h"
#include "setup/codex_channel.h"
#include "setup/codex_reserve.h"
#include "setup/codex_run.h"
#include "setup/install_codex.h"
#include "setup/installers.h"
#include "setup/opencode.h"
#include "setup/run.h"
#include "setup/userfolders.h"

namespace trovane {

namespace {

std::optional<OpenCodeApp> app(std::string kind, std::optional<std::string> path) {
  if (!path) return std::nullopt;
  return OpenCodeApp{.Kind = std::move(kind), .Path = std::move(*path)};
}

Status launch(const OpenCodeApp& found) {
  return Launch(found.Kind, found.Path);
}

bool openCodeConnected(const Options& opts) {
  return OpenCodeConnected(opts.Home);
}

// A folder a run writes under, named for the message.
struct Folder {
  std::string_view name;
  std::string path;
};
using FoldersOf = std::vector<Folder> (*)(const Options&);

std::vector<Folder> commonFolders(const Options& opts) {
  return {{"домашняя папка", opts.Home}, {"папка данных программы", opts.StateDir}};
}

std::vector<Folder> openCodeFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  out.push_back({"папка настроек OpenCode", OpenCodeConfigDir(opts.Home)});
  return out;
}

std::vector<Folder> codexFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  out.push_back({"папка Codex", CodexHome(opts.Home)});
  return out;
}

std::vector<Folder> desktopFolders(const Options& opts) {
  std::vector<Folder> out = commonFolders(opts);
  if (opts.Desktop) {
    ClaudeDesktopDirs dirs = opts.Desktop->Dirs();
    out.push_back({"папка данных Claude Desktop", dirs.Roaming});
    out.push_back({"локальная папка Claude Desktop", dirs.Local3p});
  }
  return out;
}

Status checkFolders(FoldersOf folders, const Options& opts) {
  for (const Folder& f : folders(opts)) TRY(checkUserFolder(f.path, f.name));
  return {};
}

// Every run starts only when the folders it writes under are full paths.
ConfigureRun guarded(ConfigureRun run, FoldersOf folders) {
  return [run = std::move(run), folders](const Context& ctx, Reporter& reporter, Options opts) {
    if (Status ok = checkFolders(folders, opts); !ok) return ConfigureOutcome{.err = ok.error()};
    return run(ctx, reporter, std::move(opts));
  };
}

RestoreRun guarded(RestoreRun run, FoldersOf folders) {
  return [run = std::move(run), folders](Reporter& reporter, Options opts) {
    if (Status ok = checkFolders(folders, opts); !ok) return RestoreOutcome{.err = ok.error()};
    return run(reporter, std::move(opts));
  };
}

std::vector<Target> rows() {
  std::vector<Target> t;
  t.push_back({
      .id = "opencode",
      .group = "OpenCode",
      .title = "OpenCode",
      .sub = "Приложение для Windows · все доступные модели",
      .needs = "any",
      .backup = "opencode",
      .configure = guarded(ConfigureOpenCode, openCodeFolders),
      .restore = guarded(RestoreOpenCode, openCodeFolders),
      .restart = [](const Context&, Reporter&, const Options&) -> Status {
        // Only the desktop application is restarted; without it there is nothing to do.
        if (auto path = findDesktop()) return RestartOpenCode("desktop", *path);
        return {};
      },
      .restarts = [](const OpenCodeApp& found) { return found.Kind == "desktop"; },
      .find = [](const Options&) { return app("desktop", findDesktop()); },
      .launch = launch,
      .connected = openCodeConnected,
  });
  t.push_back({
      .id = "opencode-cli",
      .group = "OpenCode",
      .title = "OpenCode CLI",
      .sub = "В терминале, команда opencode · все доступные модели",
      .needs = "any",
      .backup = "opencode",
      .onlyCLI = true,
      .configure = guarded(ConfigureOpenCode, openCodeFolders),
      .restore = guarded(RestoreOpenCode, openCodeFolders),
      .find = [](const Options&) { return FindOpenCodeCLI(); },
      .launch = launch,
      .connected = openCodeConnected,
  });
  t.push_back({
      .id = "claudedesktop",
      .group = "Claude",
      .title = "Claude Desktop",
      .sub = "Приложение Claude без аккаунта · модели Claude",
      .needs = "claude",
      .backup = "claudedesktop",
      .configure = guarded([](const Context& ctx, Reporter& reporter,
                              Options opts) { return ConfigureClaudeDesktop(ctx, reporter, opts); },
                           desktopFolders),
      .restore = guarded(RestoreClaudeDesktop, desktopFolders),
      .restart = [](const Context&, Reporter&,
                    const Options& opts) { return RestartClaudeDesktop(opts); },
      .find =
          [](const Options& opts) {
            return opts.Desktop ? app("claudedesktop", opts.Desktop->Find()) : std::nullopt;
          },
      .launch = launch,
      .connected =
          [](const Options& opts) {
            return opts.Desktop && ClaudeDesktopConnected(opts.Desktop->Dirs());
          },
  });
  t.push_back({
      .id = "claude",
      .group = "Claude",
      .title = "Claude Code",
      .sub = "Агент Anthropic в терминале · модели Claude",
      .needs = "claude",
      .backup = "claude",
      .configure = guarded(ConfigureClaude, commonFolders),
      .restore = guarded(RestoreClaude, commonFolders),
      .find =
          [](const Options& opts) {
            return opts.Claude ? app("claude", opts.Claude->Find()) : std::nullopt;
          },
      .launch = launch,
      .connected = [](const Options& opts) { return ClaudeConnected(opts.Home); },
  });
  auto codexFind = [](const Options& opts) {
    return opts.Codex
               ? app(opts.Codex->Name() == "ChatGPT" ? "chatgpt" : "codex", opts.Codex->Find())
               : std::nullopt;
  };
  auto codexRestart = [](const Context&, Reporter&, const Options& opts) -> Status {
    return opts.Codex ? RestartCodex(*opts.Codex) : Status{};
  };
  auto codexConnected = [](const Options& opts) { return CodexConnected(opts.Home); };
  auto codexChannel = [](const Options& opts) {
    CodexState state = ReadCodexState(opts.Home);
    return ChannelState{.channel = state.channel,
                        .hasKey = state.hasKey,
                        .subOK = CodexSubscriptionAvailable(opts.Home),
                        .canReset = HasCodexReserve(opts.StateDir)};
  };
  t.push_back({
      .id = "chatgpt",
      .group = "ChatGPT",
      .title = "ChatGPT",
      .sub = "Приложение с Codex внутри · модели GPT",
      .needs = "gpt",
      .backup = "codex",
      .chatGPT = true,
      .configure = guarded(ConfigureCodex, codexFolders),
      .restore = guarded(RestoreCodex, codexFolders),
      .restart = codexRestart,
      .find = codexFind,
      .launch = launch,
      .connected = codexConnected,
      .channel = codexChannel,
  });
  t.push_back({
      .id = "codex",
      .group = "ChatGPT",
      .title = "Codex CLI",
      .sub = "Агент OpenAI в терминале · модели GPT",
      .needs = "gpt",
      .backup = "codex",
      .configure = guarded(ConfigureCodex, codexFolders),
      .restore = guarded(RestoreCodex, codexFolders),
      .restart = codexRestart,
      .find = codexFind,
      .launch = launch,
      .connected = codexConnected,
      .channel = codexChannel,
  });
  return t;
}

}  // namespace

bool Target::canRestart(const Result& result) const {
  return result.Running && restart && (!restarts || restarts(result.App));
}

Options Targets::options(const RunEnv& env, const Target* target) const {
  Options opts{.Base = env.base,
               .Home = env.home,
               .StateDir = env.stateDir,
               .HTTP = http::NewClient(http::GatewayClientOptions()),
               .SkipTest = env.skipTest,
               .OnlyCLI = target && target->onlyCLI};
  if (equip) equip(opts, target);
  return opts;
}

const Target* Targets::find(std::string_view id) const {
  for (const Target& t : rows)
    if (t.id == id) return &t;
  return nullptr;
}

const Target& Targets::forApp(std::string_view app) const {
  if (const Target* t = find(app)) return *t;
  return rows.front();
}

std::shared_ptr<const Targets> DefaultTargets() {
  static const std::shared_ptr<const Targets> table = [] {
    auto t = std::make_shared<Targets>();
    t->rows = rows();
    t->equip = [download = http::NewClient(http::DownloadClientOptions())](Options& opts,
                                                                           const Target* target) {
      opts.Installer = NewOpenCodeInstaller(download);
      opts.Codex = target && target->chatGPT ? NewChatGPTInstaller(opts.Home)
                                             : NewCodexInstaller(download, opts.Home);
      opts.Claude = NewClaudeInstaller(download);
      opts.Desktop = NewClaudeDesktopInstaller();
    };
    t->switchCodex = [](const Context& ctx, Reporter& reporter, Options opts, bool toGateway) {
      if (Status ok = checkFolders(codexFolders, opts); !ok)
        return ConfigureOutcome{.err = ok.error()};
      return SwitchCodex(ctx, toGateway, reporter, std::move(opts));
    };
    t->resetCodex = [](const Context&, Reporter& reporter, Options opts) -> Status {
      TRY(checkFolders(codexFolders, opts));
      RestoreOutcome out = ResetCodex(reporter, std::move(opts));
      if (out.err) return Fail(*out.err);
      return {};
    };
    return t;
  }();
  return table;
}

}  // namespace trovane
