#include "app/main.h"

#include "app/appenv.h"
#include "app/console.h"
#include "app/gui.h"
#include "app/options.h"
#include "app/webui.h"
#include "base/version.h"
#include "os/env.h"
#include "setup/endpoints.h"
#include "setup/keystore.h"
#include "setup/route.h"
#include "setup/update.h"
#include "tools/table.h"

namespace trovane {

std::string stateFolder(const std::string& home) {
  std::string appData = getEnv("APPDATA");
  std::filesystem::path base =
      appData.empty() ? pathFromUTF8(defaultAppData(home)) : pathFromUTF8(appData);
  return pathToUTF8(base / "trovane-setup");
}

void resolveEndpoints(AppEnv& env) {
  env.base = BaseAddress(env.base, kPrimaryGateway);
  env.site = BaseAddress(env.site, kSiteEndpoint);
}

RunEnv runEnv(const AppEnv& env) {
  return {.base = env.base, .home = env.home, .stateDir = env.stateDir, .skipTest = env.skipTest};
}

namespace {

// Chooses between the primary and the alternative endpoint; empty addresses mean the primary.
void chooseEndpoints(AppEnv& env) {
  Context ctx = Context().withTimeout(std::chrono::seconds(8));
  Route route = PickRoute(ctx, nullptr, std::string(kPrimaryGateway), std::string(kSiteEndpoint),
                          std::string(kAlternativeEndpoint), std::string(kAlternativeEndpoint));
  // The probe still under way has no more use.
  ctx.cancel();
  if (route.alternative) {
    env.base = route.base;
    env.site = route.site;
  }
}

}  // namespace

int programMain(const std::vector<std::string>& args) {
  setProgramVersion(kVersion);
  ParsedCommandLine parsed = parseCommandLine(args);
  if (!parsed.line) {
    // The usage text belongs in the console the program was typed into, also for a Windows
    // program with a window of its own, which has no console of its own.
    attachConsole();
    writeStderr(parsed.message);
    return parsed.exitCode;
  }
  const CommandLine& line = *parsed.line;

  AppEnv env;
  env.home = homeFolder();
  // Never waited for: leaving the entry stops its retries and lets it go.
  Tasks cleanup;
  cleanupAfterUpdate(cleanup, env.home);
  env.stateDir = stateFolder(env.home);
  env.base = line.api.empty() ? getEnv("TROVANE_API") : line.api;
  env.site = getEnv("TROVANE_SITE");
  env.skipTest = line.noTest;

  if (env.base.empty() && env.site.empty()) chooseEndpoints(env);
  resolveEndpoints(env);

  std::string key = line.key.empty() ? LoadKey(env.stateDir) : line.key;

  if (line.cli) return runConsole(env, line, key);
  bool autoStart = line.autoStart && !key.empty();
  if (!line.classic && runWebUI(env, key, line.app, autoStart, getEnv("TROVANE_BROWSER"))) return 0;
  return runGUI(env, key, line.app, autoStart, line.withCLI);
}

}  // namespace trovane
