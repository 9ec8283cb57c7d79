#include "setup/install_runner_windows.h"

#include <fmt/format.h>

#include <deque>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "os/tempdir.h"
#include "os/win32.h"
#include "setup/installer_output.h"
#include "setup/netwatch.h"

namespace trovane {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Stops the network watcher on every way out.
struct WatchGuard {
  std::function<void()> stop;
  ~WatchGuard() {
    if (stop) stop();
  }
};

}  // namespace

std::string joinOutput(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

ErrorOr<std::vector<std::string>> runInstallScript(const Context& ctx, Reporter& reporter,
                                                   const std::string& script,
                                                   const ScriptRun& run) {
  TempFolder folder = TRY(TempFolder::create("trovane-setup-"));
  std::string path = joinPath(pathToUTF8(folder.path()), run.fileName);
  TRY(writeNewFile(path, script, 0600));

  reporter.Step(run.step);
  auto ps = Process::start(
      ctx,
      Command{
          .program = joinPath(win::systemFolder(), "WindowsPowerShell\\v1.0\\powershell.exe"),
          .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", path},
          .env = run.env});
  if (!ps)
    return Fail(
        Wrapped(fmt::format("не удалось запустить установщик {}: {}", run.tool, ps.error().text()),
                ps.error()));
  WatchGuard watch{watchDownload(reporter, run.label)};

  std::deque<std::string> last;
  Status read = readLines([&](std::span<char> buf) { return ps->read(buf); }, kMaxLine,
                          [&](std::string_view line) {
                            std::string_view text = trimSpace(line);
                            if (text.empty()) return;
                            last.emplace_back(text);
                            if (last.size() > run.keep) last.pop_front();
                            if (run.onLine) run.onLine(text);
                          });
  // A broken pipe only loses output; the exit code below says how the script ended.
  read.ignoreError();
  std::vector<std::string> lines(last.begin(), last.end());
  if (Status waited = ps->wait(); !waited) {
    if (auto err = ctx.err()) return Fail(*err);
    Error detail =
        Wrapped(fmt::format("{}: {}", waited.error().text(), joinOutput(lines)), waited.error());
    return Fail(UserError(
        fmt::format("установщик {} завершился с ошибкой, попробуйте ещё раз", run.tool), detail));
  }
  return lines;
}

std::optional<Error> runWinget(const Context& ctx, Reporter& reporter, const std::string& winget,
                               std::vector<std::string> args, const std::string& label) {
  auto run = Process::start(ctx, Command{.program = winget, .args = std::move(args)});
  if (!run) return run.error();
  WatchGuard watch{watchDownload(reporter, label)};
  readWingetProgressAs([&](std::span<char> buf) { return run->read(buf); }, reporter, label);
  if (Status waited = run->wait(); !waited) return waited.error();
  return std::nullopt;
}

}  // namespace trovane
