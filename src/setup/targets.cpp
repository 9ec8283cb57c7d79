/*
 * Builds a run's options, selects and orders the table's rows, and holds back runs whose folders
 * are not full paths. Options take the environment's values first, then the equip hook adds the
 * tools that findTool and launchTool rely on. Row lookups return pointers into the table, so they
 * last only while its rows stay in place.
 */
#include "setup/targets.h"

#include <algorithm>

#include "setup/userfolders.h"

namespace trovane {

std::vector<Folder> commonFolders(const Options& opts) {
  return {{"домашняя папка", opts.Home}, {"папка данных программы", opts.StateDir}};
}

// Stops at the first folder that fails, so the error names that one.
Status checkFolders(FoldersOf folders, const Options& opts) {
  for (const Folder& f : folders(opts)) TRY(checkUserFolder(f.path, f.name));
  return {};
}

ConfigureRun guarded(ConfigureRun run, FoldersOf folders) {
  // The check waits for the call because the folders depend on that call's options; on failure run
  // is never entered.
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

std::optional<Installation> findTool(const Options& opts) {
  return opts.Tool ? opts.Tool->Find() : std::nullopt;
}

Status launchTool(const Options& opts, const Installation& found) {
  if (!opts.Tool) return Fail(UserError("эта программа здесь не поддерживается"));
  return opts.Tool->Launch(found);
}

bool Target::canRestart(const Result& result) const {
  // An empty restarts sets no restriction, while an empty restart rules it out.
  return result.Running && restart && (!restarts || restarts(result.App));
}

Options Targets::options(const RunEnv& env, const Target* target) const {
  Options opts{.Base = env.base,
               .Home = env.home,
               .StateDir = env.stateDir,
               .HTTP = http::NewClient(http::GatewayClientOptions()),
               .SkipTest = env.skipTest,
               .OnlyCLI = target && target->onlyCLI};
  // Runs last, so the hook finds the client, folders and flags already set.
  if (equip) equip(opts, target);
  return opts;
}

namespace {

std::vector<const Target*> inOrder(const std::vector<Target>& rows, int Target::*place) {
  std::vector<const Target*> out;
  for (const Target& t : rows)
    if (t.*place >= 0) out.push_back(&t);
  // Equal places keep table order: places 2, -1, 0, 2 give rows 2, 0, 3, counted from 0.
  std::ranges::stable_sort(out, {}, [place](const Target* t) { return t->*place; });
  return out;
}

}  // namespace

std::vector<const Target*> Targets::choices() const {
  return inOrder(rows, &Target::choice);
}

std::vector<const Target*> Targets::openers() const {
  return inOrder(rows, &Target::opener);
}

const Target* Targets::find(std::string_view id) const {
  for (const Target& t : rows)
    if (t.id == id) return &t;
  return nullptr;
}

const Target& Targets::forApp(std::string_view app) const {
  if (const Target* t = find(app)) return *t;
  // An unknown id gets the first row, so rows must not be empty and their order decides this
  // default.
  return rows.front();
}

}  // namespace trovane
