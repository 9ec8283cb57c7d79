#include "app/console.h"

#include <fmt/format.h>

#include "base/timefmt.h"
#include "os/env.h"
#include "tools/table.h"

namespace trovane {

void consoleReporter::line(const std::string& text) {
  std::lock_guard lock(mu_);
  out_(text + "\n");
}

void consoleReporter::OK(const std::string& text) {
  line("  ✓ " + text);
}
void consoleReporter::Step(const std::string& text) {
  line("• " + text);
}
void consoleReporter::Warn(const std::string& text) {
  line("  ! " + text);
}

void consoleReporter::Progress(int64_t done, int64_t total, const std::string& label) {
  if (total <= 0) return;
  int64_t pct = done * 100 / total;
  std::lock_guard lock(mu_);
  if (pct >= shown_ + 10 || (pct == 100 && shown_ < 100)) {
    out_(fmt::format("  {}: {}%\n", label, pct));
    shown_ = pct / 10 * 10;
  }
}

namespace {

int fail(const Error& err) {
  writeStdout("RESULT: ERROR " + err.text() + "\n");
  return 1;
}

int moveChats(const Targets& targets, const AppEnv& env, const CommandLine& line,
              Reporter& reporter) {
  auto moved = targets.moveChats(env.home, env.stateDir, line.chats == "key", reporter);
  if (!moved) return fail(moved.error());
  writeStdout(fmt::format("RESULT: OK moved {} {}\n", moved->count, moved->databaseCopy));
  return 0;
}

}  // namespace

int runConsole(const AppEnv& env, const CommandLine& line, const std::string& key) {
  attachConsole();
  consoleReporter reporter;
  auto targets = DefaultTargets();
  if (!line.chats.empty()) return moveChats(*targets, env, line, reporter);

  const Target& target = targets->forApp(line.app);
  Options opts = targets->options(runEnv(env), &target);

  if (line.restore) {
    RestoreOutcome out = target.restore(reporter, opts);
    return out.err ? fail(*out.err) : 0;
  }
  opts.Key = key;
  opts.WithCLI = line.withCLI;
  ConfigureOutcome out = target.configure(Context(), reporter, opts);
  if (out.err) return fail(*out.err);
  const Installation app = out.result ? out.result->App : Installation{};
  writeStdout(fmt::format("RESULT: OK {} {}\n", app.Kind.word(), app.Path));
  return 0;
}

}  // namespace trovane
