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
#include "base/json.h"
#include "base/tasks.h"
#include "net/http.h"
#include "setup/contract.h"
#include "setup/targets.h"
#include "setup/update.h"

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

// The page and the fonts it is served with.
struct WebPage {
  std::string html;
  std::map<std::string, std::string_view> fonts;  // by address ("/fonts/" and the file name)
};
// The page with the @font-face rules of `fontList` (rows of family, weight, file, range) in
// place of "/*FONTS*/", for the fonts that `read` has, each served at an address of its own: a
// page of its own size parses fast, and fonts load beside it.
WebPage pageHTML(std::string_view html, std::string_view fontList,
                 const std::function<std::optional<std::string_view>(std::string_view)>& read);

// The update waiting to be applied: its manifest and the downloaded file.
struct pendingUpdate {
  UpdateManifest manifest;
  std::string path;
};

// What the window's operations need from outside: the gateway and the site, the key store, the
// target table and the platform. The program's own come from DefaultWebEngine(); tests replace
// each with a fake.
class WebGateway {
 public:
  virtual ~WebGateway() = default;
  // The gateway's model ids for the key.
  virtual ErrorOr<std::vector<std::string>> Models(const Context& ctx, const std::string& base,
                                                   const std::string& key,
                                                   std::shared_ptr<http::Client> client) = 0;
  // The key's usage report from the site.
  virtual ErrorOr<json::Value> Usage(const Context& ctx, std::shared_ptr<http::Client> client,
                                     const std::string& site, const std::string& key) = 0;
};

class WebKeyStore {
 public:
  virtual ~WebKeyStore() = default;
  virtual Status Save(const std::string& stateDir, const std::string& key) = 0;
  virtual Status Forget(const std::string& stateDir) = 0;
};

class WebPlatform {
 public:
  virtual ~WebPlatform() = default;
  // Puts the downloaded file in the program's place once it still matches its manifest.
  virtual Status ApplyUpdate(const std::string& path, const UpdateManifest& m) = 0;
  // Checks the site until a newer executable is downloaded (then calls `ready`) or `stop` comes.
  virtual void CheckUpdates(std::stop_token stop, const std::string& site, const std::string& home,
                            const UpdateReady& ready) = 0;
  virtual void OpenURL(const std::string& url) = 0;
  virtual void TitleBar(bool dark) = 0;
};

struct WebEngine {
  std::shared_ptr<WebGateway> gateway;
  std::shared_ptr<WebKeyStore> keys;
  std::shared_ptr<const Targets> targets;
  std::shared_ptr<WebPlatform> platform;
  // Makes the Codex reserve copy when the window opens; empty: no reserve task (tests).
  std::function<Status(const std::string& stateDir, const std::string& home)> codexReserve;
};

// `titleBar` tells the window's frame whether the page is dark.
WebEngine DefaultWebEngine(std::function<void(bool dark)> titleBar = {});

// The screen as the window sees it, and the platform's way to open an address.
unsigned screenDPI();
WindowSize screenSize();
void openInBrowser(const std::string& url);

// The state of one web window and its operations. Page calls go out through `emit`, which may
// be called from any thread and keeps the order of the calls.
class webUI {
 public:
  using Emit = std::function<void(const std::string& fn, json::Array args)>;

  webUI(AppEnv env, std::string key, WebEngine engine, Emit emit);
  // Cancels the active run, wakes its question and waits for every task of the window.
  ~webUI();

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
  // Asks the page a yes/no question and waits for the answer, or for the end of the run's
  // context (then the answer is no). Only run workers call this.
  bool ask(const Context& ctx, const std::string& text);

  // Starts the window's background tasks: the update checker and the Codex reserve copy.
  void startTasks();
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
  // Run options with the installers that serve `target` (null: no particular row).
  Options options(const Target* target);
  void worker(const std::string& op, const Target* target, const std::string& id,
              const std::string& to, Context ctx, Options opts);

  AppEnv env_;
  WebEngine engine_;
  Emit emit_;
  std::function<void()> terminate_;

  std::mutex mu_;
  std::string key_;
  std::shared_ptr<const pendingUpdate> update_;
  bool busy_ = false;
  json::Object running_;  // the active run's op, id and to, for a page loaded anew
  std::function<void()> cancel_;
  int64_t askSeq_ = 0;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
    std::string text;  // the question, asked again of a page loaded anew
  };
  std::map<int64_t, std::shared_ptr<Slot>> answers_;

  Tasks tasks_;  // last: joined before the fields above go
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
inline constexpr const char* kNoRestartText =
    "эту программу отсюда не перезапустить, закройте её и откройте снова сами";

}  // namespace trovane
