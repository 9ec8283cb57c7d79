// Codex on Linux: found on PATH or in ~/.local/bin, closed with SIGTERM and then SIGKILL. The
// program does not install it (that would mean running a package manager for the user unseen);
// it names the official command instead. No app holds Codex here, so there is nothing to reopen.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "setup/installers.h"
#include "tools/codex/codex.h"
#include "tools/codex/install_codex.h"

namespace trovane {

namespace {

constexpr std::string_view kCodexInstallCommand = "npm install -g @openai/codex";

// One spelling per folder: links resolved, "." and ".." gone, no trailing "/".
std::string samePlace(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(pathFromUTF8(path), ec);
  if (ec) p = pathFromUTF8(path).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return pathToUTF8(p);
}

// Whether a process has ended: gone from /proc, or a zombie waiting for its parent.
bool ended(uint32_t pid) {
  auto stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // "pid (name) state …": the name may hold anything, so the state follows the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

// The Codex home a process works in, from the environment it started with: empty when that
// cannot be read, nothing when the process has ended meanwhile (gone, or a zombie, which has no
// environment left).
std::optional<std::string> codexHomeOf(uint32_t pid) {
  auto environ = readFile(fmt::format("/proc/{}/environ", pid));
  if (!environ || environ->empty()) {
    if (ended(pid)) return std::nullopt;
    return std::string();
  }
  std::string home, own;
  for (std::string_view entry : splitOn(*environ, '\0')) {
    if (entry.starts_with("HOME=")) home = entry.substr(5);
    if (entry.starts_with("CODEX_HOME=")) own = trimSpace(entry.substr(11));
  }
  if (!own.empty()) return own;
  return home.empty() ? std::string() : joinPath(home, ".codex");
}

class PosixCodex : public Tool {
 public:
  explicit PosixCodex(std::string home) : home_(std::move(home)) {}

  std::string Name() override { return "Codex"; }
  std::optional<Installation> Find() override {
    if (auto onPath = findOnPath("codex")) return found(*onPath);
    std::string own = joinPath(joinPath(joinPath(home_, ".local"), "bin"), "codex");
    if (isFile(own) && access(own.c_str(), X_OK) == 0) return found(own);
    return std::nullopt;
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override {
    return Fail(UserError(fmt::format(
        "Codex не установлен: установите его в терминале командой «{}» и запустите настройку "
        "ещё раз",
        kCodexInstallCommand)));
  }
  std::string InstallCommand() override { return std::string(kCodexInstallCommand); }
  bool Running() override { return !codexProcs(CodexHome(home_)).empty(); }
  CloseResult Close() override { return closeCodex(CodexHome(home_), {}); }
  Status Launch(const Installation& found) override { return openInTerminal(home_, found.Path); }

 private:
  static Installation found(std::string path) {
    return {.Kind = kCodexKind, .Path = std::move(path)};
  }
  std::string home_;
};

}  // namespace

CodexProcs codexProcs(const std::string& codexHome) {
  CodexProcs all = codexProcsOf(listProcs());
  std::string ours = samePlace(codexHome);
  // A process whose environment cannot be read may well be working in ours; one that has ended
  // is not running at all.
  std::erase_if(all.cli, [&](const proc& p) {
    std::optional<std::string> theirs = codexHomeOf(p.pid);
    return !theirs || (!theirs->empty() && samePlace(*theirs) != ours);
  });
  return all;
}

CloseResult closeCodex(const std::string& codexHome, const ReopenFn&) {
  CodexCloser closer{
      .list = [&] { return codexProcs(codexHome); },
      .close = [](const proc& p,
                  bool force) { ::kill(static_cast<pid_t>(p.pid), force ? SIGKILL : SIGTERM); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .askCLI = true,
  };
  Status closed = closeCodexWith(closer);
  return {.reopen = []() -> Status { return {}; },
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

std::shared_ptr<Tool> NewCodexTool(std::shared_ptr<http::Client>, const std::string& home,
                                   ReopenFn) {
  return std::make_shared<PosixCodex>(home);  // nothing is downloaded here
}

std::string_view CodexInstallCommand() {
  return kCodexInstallCommand;
}

}  // namespace trovane
