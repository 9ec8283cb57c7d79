// The web window: the page's bound functions, the operations behind them (key, model lines,
// program rows, runs with questions and progress) and the window's start-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appenv.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "base/json.h"
#include "setup/contract.h"
#include "setup/runs.h"

namespace trovane {

// Opens the web window and serves it until it is closed. False when no window could be shown
// (no browser); nothing has been started then. `browser` is the TROVANE_BROWSER setting.
bool runWebUI(const AppEnv& env, const std::string& key, const std::string& app, bool autoStart,
              const std::string& browser);

// The window size for a screen: 960 × 680 scaled to `dpi`, at most 92 % × 88 % of the screen
// (a zero screen size sets no limit).
struct WindowSize {
  unsigned width = 0, height = 0;
};
WindowSize windowSize(unsigned dpi, unsigned screenWidth, unsigned screenHeight);

// The key as shown: its first 14 bytes and "…" when it is longer.
std::string keyPrefix(std::string_view key);

// The page with the fonts of `fontList` (rows of family, weight, file, range) inlined from
// `read` in place of "/*FONTS*/".
std::string pageHTML(std::string_view html, std::string_view fontList,
                     const std::function<std::optional<std::string_view>(std::string_view)>& read);

// The update waiting to be applied.
struct pendingUpdate {
  std::string version;
  std::string notes;
  std::string path;
};

// What the window's operations need from the setup engine and the platform. The program's own
// come from DefaultWebEngine(); tests replace single pieces.
struct WebEngine {
  // The gateway's model ids for the key.
  std::function<ErrorOr<std::vector<std::string>>(const Context&, const std::string& base,
                                                  const std::string& key,
                                                  std::shared_ptr<http::Client> client)>
      models;
  // The gateway's "no tokens left" error, recognised by identity.
  std::function<bool(const Error&)> isNoTokens;
  std::function<Lines(const std::vector<std::string>&)> lines;
  std::function<Status(const std::string& stateDir, const std::string& key)> saveKey;
  std::function<Status(const std::string& stateDir)> forgetKey;

  // The runs of a target ("opencode", "codex", "chatgpt", "claude", "claudedesktop").
  std::function<const AppRuns&(std::string_view app)> runs;
  // Puts the installers for target `id` into a run's options.
  std::function<void(Options&, const std::string& id)> equip;
  // The Codex channel switch (towards the gateway or back) and reset.
  std::function<ConfigureOutcome(const Context&, Reporter&, Options, bool toGateway)> switchCodex;
  std::function<Status(Reporter&, Options)> resetCodex;
  std::function<Status(Reporter&, Options)> restartCodex;

  // Finding and opening the programs.
  std::function<std::optional<std::string>()> findDesktop;  // OpenCode's desktop application
  std::function<std::optional<OpenCodeApp>()> findOpenCodeCLI;
  std::function<std::optional<std::string>()> findCodex, findChatGPT, findClaude, findClaudeDesktop;
  std::function<Status(const std::string& kind, const std::string& path)> launch;
  std::function<Status(const std::string& kind, const std::string& path)> restartOpenCode;
  std::function<Status()> closeClaudeDesktop, launchClaudeDesktop;

  // The connected states of the program rows.
  std::function<bool(const std::string&home)> openCodeConnected, codexConnected, claudeConnected;
  std::function<bool()> claudeDesktopConnected;
  struct CodexState {
    std::string channel = "other";
    bool hasKey = false;
  };
  std::function<CodexState(const std::string& home)> codexState;
  std::function<bool(const std::string& home)> codexSubscription;
  std::function<bool(const std::string& stateDir)> codexReserve;
  // Whether the named backup has a first backup to go back to.
  std::function<bool(const std::string& stateDir, const std::string& backup)> canRestore;

  // The usage report for the key, or an error.
  std::function<ErrorOr<json::Value>(const Context&, std::shared_ptr<http::Client>,
                                     const std::string& site, const std::string& key)>
      usage;
  std::function<bool(const Error&)> isUsageUnavailable;

  // Window and platform services.
  std::function<Status(const std::string& path)> applyUpdate;
  std::function<void(const std::string& url)> openURL;
  std::function<void(bool dark)> titleBar;
};

WebEngine DefaultWebEngine();

// The screen as the window sees it, and the platform's way to open an address.
unsigned screenDPI();
WindowSize screenSize();
void openInBrowser(const std::string& url);

// The state of one web window and its operations. Page calls go out through `emit`, which may
// be called from any thread and keeps the order of the calls.
class webUI : public std::enable_shared_from_this<webUI> {
 public:
  using Emit = std::function<void(const std::string& fn, json::Array args)>;

  webUI(AppEnv env, std::string key, WebEngine engine, Emit emit);

  // The bound functions of the page.
  json::Value init(const std::string& app, bool autoStart);
  std::string applyUpdate();
  void theme(const std::string& pref, bool dark);
  json::Value programs();
  void async(const std::string& op, int64_t id, const json::Value& payload);
  void answer(int64_t id, bool yes);
  std::string open(const std::string& id);
  void openUrl(const std::string& url);
  void cancel();

  // The operations behind app_async.
  ErrorOr<json::Value> Do(const std::string& op, const json::Value& payload);
  // Starts a configure, restore, switch, reset or restart run; fails only while another runs.
  Status run(const std::string& op, const std::string& id, bool withCLI, const std::string& to);
  // Asks the page a yes/no question and waits for the answer. Only run workers call this.
  bool ask(const std::string& text);

  // Called by the update checker when an update is ready.
  void updateReady(pendingUpdate update);
  // The current key (the entry's or the page's).
  std::string currentKey();
  // How a successful update ends the window.
  void setTerminate(std::function<void()> fn) { terminate_ = std::move(fn); }

 private:
  ErrorOr<json::Value> setKey(const json::Value& payload);
  ErrorOr<json::Value> lines();
  ErrorOr<json::Value> usage();
  void worker(const std::string& op, const std::string& id, const std::string& to, Context ctx,
              Options opts);

  AppEnv env_;
  WebEngine engine_;
  Emit emit_;
  std::function<void()> terminate_;

  std::mutex mu_;
  std::string key_;
  std::string site_;
  std::shared_ptr<const pendingUpdate> update_;
  bool busy_ = false;
  std::function<void()> cancel_;
  int64_t askSeq_ = 0;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
  };
  std::map<int64_t, std::shared_ptr<Slot>> answers_;
};

// Reports a run's messages to the page as events.
class webReporter : public Reporter {
 public:
  explicit webReporter(webUI::Emit emit) : emit_(std::move(emit)) {}
  void OK(const std::string& text) override;
  void Progress(int64_t done, int64_t total, const std::string& text) override;
  void Step(const std::string& text) override;
  void Warn(const std::string& text) override;

 private:
  void event(json::Object ev);
  webUI::Emit emit_;
};

// The messages of the window's operations.
inline constexpr const char* kBusyText = "уже идёт другая настройка, дождитесь её";
inline constexpr const char* kNoModelsText =
    "ключ рабочий, но не открывает ни одной модели, напишите продавцу";
inline constexpr const char* kNotInstalledText = "программа не установлена";

}  // namespace trovane
