/*
 * Drives webUI, the object behind the window's page, the way the page does: operations go in
 * through Do() or async(), and what the page would receive is collected in a PageLog. Host joins a
 * window to recorded fakes of the gateway, key store, platform and target table, while a few tests
 * use the program's own engine instead. Configure, restore and similar runs go on after Do()
 * returns, so the tests wait for the run's "done" event before reading what it left behind. One
 * window carries one run at a time, hence startWhenIdle() for the next. The last tests cover the
 * window's size and the building of its page with fonts.
 */
#include "app/webui.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "app/builtin.h"
#include "base/version.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "scoped_env.h"
#include "setup/api.h"
#include "setup/keystore.h"
#include "setup/status.h"
#include "subprocess.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What the page receives, in order.
class PageLog {
 public:
  // The returned function keeps a pointer to this log, so the log must outlive the window that
  // holds the function. It may be called from the window's own threads.
  webUI::Emit emitter() {
    return [this](const std::string& fn, json::Array args) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back(fn, std::move(args));
      }
      // Notified after the lock is let go, so a woken waiter does not run straight into a held
      // mutex.
      cv_.notify_all();
    };
  }
  // The first event of `type` sent through window.__ev, waiting up to five seconds for it.
  json::Value event(const std::string& type, size_t skip = 0) {
    std::unique_lock lock(mu_);
    json::Value found;
    // The predicate is tested before the first wait, so an event that has already arrived is found
    // at once. Events stay in the log: `skip` counts the matching ones to pass over, so 1 means
    // the second event of that type. A timeout gives a null value.
    cv_.wait_for(lock, 5s, [&] {
      size_t seen = 0;
      for (const auto& [fn, args] : calls_)
        if (fn == "__ev" && args[0].getString("type") == type && seen++ == skip) {
          found = args[0];
          return true;
        }
      return false;
    });
    return found;
  }
  // The window.__done arguments for call `id`.
  json::Array done(int64_t id) {
    std::unique_lock lock(mu_);
    json::Array found;
    // The array is the id, whether the call succeeded, and its value or error object. A timeout
    // gives an empty array, so check the size before indexing.
    cv_.wait_for(lock, 5s, [&] {
      for (const auto& [fn, args] : calls_)
        if (fn == "__done" && args[0].asInt() == id) {
          found = args;
          return true;
        }
      return false;
    });
    return found;
  }
  // The arguments of the first call of page function `fn`, waiting up to five seconds for it.
  json::Array call(const std::string& fn) {
    std::unique_lock lock(mu_);
    json::Array found;
    cv_.wait_for(lock, 5s, [&] {
      for (const auto& [name, args] : calls_)
        if (name == fn) {
          found = args;
          return true;
        }
      return false;
    });
    return found;
  }
  // A snapshot that does not wait: call it once the last expected event has been received.
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [fn, args] : calls_)
      if (fn == "__ev") out.push_back(args[0].getString("type"));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Array>> calls_;
};

// Longer than the 14 bytes a prefix shows, so the page gets "tr_sk_01234567…" for it.
const std::string kKey = "tr_sk_0123456789abcdef";

// Starts a run once the previous one has let go of the window (just after its "done" event).
ErrorOr<json::Value> startWhenIdle(webUI& ui, const std::string& op, json::Object payload) {
  // "done" reaches the page slightly before the window is free again, so a run started right after
  // it may be turned away as busy.
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto r = ui.Do(op, payload);
    // Only the busy refusal is tried again. Any other error comes back at once, and after five
    // seconds the busy error itself is returned, so the caller's assertion fails instead of
    // hanging.
    if (r || r.error().text() != kBusyText || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(5ms);
  }
}

// The gateway, key store and platform as the window sees them, recorded.
struct FakeGatewayCalls : WebGateway {
  std::vector<std::string> models = {"claude-sonnet-4-6", "gpt-6-luna"};
  bool noTokens = false;
  int calls = 0;
  ErrorOr<std::vector<std::string>> Models(const Context&, const std::string&,
                                           const std::string& key,
                                           std::shared_ptr<http::Client>) override {
    // Counted so that a test can show that a malformed key never gets this far.
    ++calls;
    // The key must arrive bare, even when the test passed it with spaces and quotation marks
    // around it.
    EXPECT_EQ(key, kKey);
    if (noTokens) return Fail(Wrap("запрос моделей", ErrNoTokens()));
    return models;
  }
  std::optional<Error> usageError;
  ErrorOr<json::Value> Usage(const Context&, std::shared_ptr<http::Client>, const std::string& site,
                             const std::string& key) override {
    // While no error is set, the site and key are echoed back, so a test can see what the window
    // passed on.
    if (usageError) return Fail(*usageError);
    return json::Object{{"site", site}, {"key", key}};
  }
};

struct FakeKeys : WebKeyStore {
  // Keyed by folder, so a test checks where a key went as well as whether it was saved.
  std::map<std::string, std::string> saved;  // folder -> key
  Status Save(const std::string& dir, const std::string& key) override {
    saved[dir] = key;
    return {};
  }
  Status Forget(const std::string& dir) override {
    saved.erase(dir);
    return {};
  }
};

struct FakePlatform : WebPlatform {
  std::vector<bool> bars;
  std::vector<std::string> opened;
  std::vector<std::string> applied;  // path, version and digest of the last apply
  Status ApplyUpdate(const std::string& path, const UpdateManifest& m) override {
    // The arguments are recorded first and the apply then fails, which gives the test an error
    // text to read.
    applied = {path, m.Version, m.SHA256};
    return Fail(Error("диск полон"));
  }
  std::vector<std::string> checked;  // site and home of every update check
  void CheckUpdates(std::stop_token, const std::string& site, const std::string& home,
                    const UpdateReady& ready) override {
    // Recorded before ready() is called, so once the page has its "__update" call this can be
    // read.
    checked = {site, home};
    // Called on the caller's thread before the check returns, as if the download had already
    // finished.
    ready(UpdateManifest{.Version = "0.3.0", .Notes = "Заметки"}, "/tmp/u/trovane-setup-0.3.0.exe");
  }
  void OpenURL(const std::string& url) override { opened.push_back(url); }
  void TitleBar(bool dark) override { bars.push_back(dark); }
};

// A table of made-up targets: what the window does follows the rows, never their ids.
struct FakeTargets {
  std::vector<std::string> equipped;  // the rows options were made for ("" for none)
  std::vector<std::string> launched;  // kind and path of every launch
  std::vector<std::string> restarted;
  std::optional<std::string> installed;  // the path the "beta" row finds
  std::shared_ptr<Targets> table = std::make_shared<Targets>();

  // The rows' functions capture `this`, so the object must stay where it was built for as long as
  // a window can call them. Both rows start from the same defaults, and "beta" then gains what
  // "alpha" lacks: a restart, a channel and the CLI-only mark.
  FakeTargets() {
    auto row = [this](std::string id, std::string group) {
      Target t{.id = id,
               .group = group,
               .title = "Title " + id,
               .sub = "sub " + id,
               .needs = "any",
               .backup = "backup-" + id};
      t.configure = [](const Context&, Reporter&, Options) -> ConfigureOutcome { return {}; };
      t.restore = [](Reporter&, Options) -> RestoreOutcome { return {}; };
      t.find = [this, id](const Options&) -> std::optional<Installation> {
        // `installed` is read at each call, so a test decides what is found by setting it. "alpha"
        // is never found.
        if (id != "beta" || !installed) return std::nullopt;
        return Installation{.Kind = InstallKind("kind-beta"), .Path = *installed};
      };
      t.launch = [this](const Options&, const Installation& app) -> Status {
        launched.push_back(fmt::format("{} {}", app.Kind.word(), app.Path));
        // The user's part and its cause are kept apart, so a test can tell whether the window
        // shows both: "не удалось открыть kind-beta" and "/bin/beta пропал".
        return Fail(UserError(fmt::format("не удалось открыть {}", app.Kind.word()),
                              Error(app.Path + " пропал")));
      };
      t.connected = [](const Options&) { return false; };
      return t;
    };
    table->rows.push_back(row("alpha", "A"));
    Target beta = row("beta", "B");
    // Reaches the run as Options::OnlyCLI, which the configure test checks for both rows.
    beta.onlyCLI = true;
    beta.restart = [this](const Context&, Reporter&, const Options&) -> Status {
      restarted.push_back("beta");
      return {};
    };
    // Having a channel is what gives a row the fields channel, hasKey, subOK and canReset in
    // programs().
    beta.channel = [](const Options&) {
      return ChannelState{.channel = "key", .hasKey = true, .subOK = false, .canReset = true};
    };
    table->rows.push_back(beta);
    // Called with null when the run has no row, which is recorded as an empty id.
    table->equip = [this](Options&, const Target* t) { equipped.push_back(t ? t->id : ""); };
    table->switchCodex = [](const Context&, Reporter& r, Options,
                            bool toGateway) -> ConfigureOutcome {
      // The text tells the two directions apart in the page's "ok" events.
      r.OK(toGateway ? "к ключу" : "к подписке");
      return {.result = Result{}};
    };
    table->resetCodex = [](const Context&, Reporter&, Options) -> Status {
      // Starts with a small letter on purpose: the page must get it with a capital, "Нечего
      // сбрасывать".
      return Fail(UserError("нечего сбрасывать"));
    };
  }
};

// Members are destroyed in reverse order, so `ui`, declared last, goes first and ends its tasks
// while the page log, fakes and table they use still exist. Keep it last.
struct Host {
  TempDir home, state;
  PageLog page;
  std::shared_ptr<FakeGatewayCalls> gateway = std::make_shared<FakeGatewayCalls>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  FakeTargets targets;
  std::shared_ptr<webUI> ui;

  // A reference from an earlier call dangles after the next one, because the old window is
  // destroyed here. The log, fakes and table carry over, so a second window's first question is
  // event("ask", 1).
  webUI& start(std::string key = {}) {
    ui.reset();  // the previous window's tasks end first
    ui = std::make_shared<webUI>(
        AppEnv{.home = home.str(), .stateDir = state.str()}, std::move(key),
        WebEngine{.gateway = gateway, .keys = keys, .targets = targets.table, .platform = platform},
        page.emitter());
    return *ui;
  }
  // Changes the table that the window shares, so do it before a run starts or after the previous
  // one has ended.
  Target& row(size_t i) { return targets.table->rows[i]; }
};

// A key is kept only if it opens a model. One field holds either the JSON or the error text, so a
// case that ends the wrong way fails on the comparison.
TEST(WebOps, SetKeyNeedsAClaudeOrGPTLine) {
  struct Case {
    const char* what;
    std::vector<std::string> models;
    std::string result;  // compact JSON, or the error text
  } cases[] = {
      {"both lines",
       {"claude-sonnet-4-6", "gpt-6-luna"},
       R"({"claude":["Claude Sonnet 4.6"],"gpt":["GPT-6 Luna"],"key":"tr_sk_0123456789abcdef",)"
       R"("keyPrefix":"tr_sk_01234567…","other":[],"product":"Claude + ChatGPT"})"},
      {"no models at all", {}, kNoModelsText},
  };
  for (const auto& c : cases) {
    Host h;
    h.gateway->models = c.models;
    webUI& ui = h.start();
    // Spaces and «» around the key are dropped before it is checked, sent and saved.
    auto r = ui.Do("setKey", json::Value("  «" + kKey + "» "));
    // Keys are stored under the state folder, not the home folder.
    bool stored = h.keys->saved.count(h.state.str()) > 0;
    if (r) {
      EXPECT_EQ(json::writeCompact(*r), c.result) << c.what;
      EXPECT_TRUE(stored) << c.what;
      EXPECT_EQ(ui.currentKey(), kKey) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), c.result) << c.what;
      EXPECT_FALSE(stored) << c.what;
      // A refused key must not stay in memory either, or later operations would use it.
      EXPECT_EQ(ui.currentKey(), "") << c.what;
    }
  }
}

// The program's own gateway client, model lines and key store against the fake gateway.
TEST(WebOps, SetKeyAgainstTheGateway) {
  struct Case {
    const char* what;
    std::vector<std::string> models;
    testing::GatewayMode mode;
    std::string result;  // compact JSON, or the error text
  } cases[] = {
      {"only other vendors", {"kimi-k2"}, testing::GatewayMode::Normal, kNoModelsText},
      {"tokens spent",
       {"claude-sonnet-4-6"},
       testing::GatewayMode::NoTokens,
       R"({"key":"tr_sk_0123456789abcdef","keyPrefix":"tr_sk_01234567…","noTokens":true})"},
      {"a Claude key",
       {"claude-sonnet-4-6", "kimi-k2"},
       testing::GatewayMode::Normal,
       R"({"claude":["Claude Sonnet 4.6"],"gpt":[],"key":"tr_sk_0123456789abcdef",)"
       R"("keyPrefix":"tr_sk_01234567…","other":["Kimi K2"],"product":"Модели по вашему ключу"})"},
  };
  for (const auto& c : cases) {
    testing::FakeGateway gateway({.models = c.models, .key = kKey});
    gateway.setMode(c.mode);
    TempDir home, state;
    PageLog page;
    // The address as a user may type it, with a trailing "/": the entry trims it once.
    AppEnv env{.base = gateway.base() + "/", .home = home.str(), .stateDir = state.str()};
    // Turns the typed address into the ones the client calls. It has to run before the window
    // copies env.
    resolveEndpoints(env);
    auto ui = std::make_shared<webUI>(env, "", DefaultWebEngine(), page.emitter());
    auto r = ui->Do("setKey", json::Value(kKey));
    if (r) {
      EXPECT_EQ(json::writeCompact(*r), c.result) << c.what;
      // Holds for the spent-tokens case too: the key is accepted and saved although the models
      // could not be listed.
      EXPECT_EQ(LoadKey(state.str()), kKey) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), c.result) << c.what;
      EXPECT_EQ(LoadKey(state.str()), "") << c.what;
    }
    auto seen = gateway.requests();
    // One request per key entered: saving and building the answer must not ask the gateway again.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].path, "/v1/models") << c.what;
    if (c.mode == testing::GatewayMode::NoTokens) {
      // The window remembers that the tokens were spent and answers the same for the lines,
      // without treating it as an error.
      auto lines = ui->Do("lines", json::Value());
      ASSERT_TRUE(lines.has_value());
      EXPECT_EQ(json::writeCompact(*lines), R"({"noTokens":true})");
    }
  }
}

TEST(WebOps, SetKeyRejectsMalformedKeysWithoutAskingTheGateway) {
  Host h;
  webUI& ui = h.start();
  // A foreign prefix, a number and a null: each is refused before the gateway or the key store is
  // touched.
  for (const json::Value& payload :
       {json::Value("sk-foreign-key"), json::Value(42), json::Value()}) {
    EXPECT_FALSE(ui.Do("setKey", payload).has_value());
  }
  EXPECT_EQ(h.gateway->calls, 0);
  EXPECT_TRUE(h.keys->saved.empty());
}

TEST(WebOps, UnknownOpIsQuoted) {
  Host h;
  // The quote inside the name is escaped in the message, so the reader can see where the name
  // ends.
  auto r = h.start().Do("se\"t", json::Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(unknown op "se\"t")");
}

TEST(WebOps, AsyncAnswersThroughDoneWithTheShortMessage) {
  Host h;
  h.gateway->models = {"kimi-k2"};
  webUI& ui = h.start();
  // async() gives its answer through the page's __done, matched by the id 7. The error text
  // arrives with a capital letter.
  ui.async("setKey", 7, json::Value(kKey));
  json::Array done = h.page.done(7);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1], json::Value(false));
  EXPECT_EQ(done[2].getString("error"),
            "Ключ рабочий, но не открывает ни одной модели, напишите продавцу");
  // An operation with nothing to return still answers, with null as its value.
  ui.async("forgetKey", 8, json::Value());
  EXPECT_EQ(json::writeCompact(json::Value(h.page.done(8))), "[8,true,null]");
}

// A configure run that reports, asks and then waits until it is cancelled.
struct Blocking {
  // Atomic because the run's thread writes it while the test's thread reads it.
  std::atomic<int> answer{-1};  // -1 until the question has been answered
  // The function captures `this`, so a Blocking must live until its run has ended.
  ConfigureRun configure = [this](const Context& ctx, Reporter& r,
                                  Options opts) -> ConfigureOutcome {
    r.Step("Проверяю ключ…");
    r.Progress(5, -100, "Скачиваю");
    // Blocks until the page answers or the run is cancelled; yes is stored as 1 and no as 0.
    answer = opts.confirm("Закрыть Codex?");
    while (!ctx.done()) std::this_thread::sleep_for(5ms);
    // The wrapped cancel error gives the page two texts: "Отменено" as the short message and the
    // whole chain as the detail.
    return {.err = Wrap("проверка ключа", *ctx.err())};
  };
};

// Follows one configure run from its question to its cancelling, with a reload and a refused
// second run in between.
TEST(WebOps, OneRunAtATimeQuestionsAndCancel) {
  Host h;
  Blocking blocking;
  h.row(0).configure = blocking.configure;
  h.row(1).restore = [](Reporter& r, Options) -> RestoreOutcome {
    r.OK("Настройки возвращены");
    return {};
  };
  webUI& ui = h.start(kKey);

  ASSERT_TRUE(ui.Do("configure", json::Object{{"id", "alpha"}}).has_value());
  json::Value ask = h.page.event("ask");
  EXPECT_EQ(ask.getString("text"), "Закрыть Codex?");
  // A page loaded anew (F5) gets the run that goes on and the open question again.
  json::Value reloaded = ui.init("", false);
  EXPECT_EQ(json::writeCompact(*reloaded.find("run")),
            R"({"id":"alpha","op":"configure","to":""})");
  EXPECT_EQ(
      json::writeCompact(*reloaded.find("questions")),
      R"([{"id":)" + std::to_string(*ask.find("id")->asInt()) + R"(,"text":"Закрыть Codex?"}])");
  ui.answer(99, false);  // never asked: nothing happens
  // Answering does not end the run: it goes on waiting for the cancel, which keeps the window busy
  // for the next check.
  ui.answer(*ask.find("id")->asInt(), true);

  // "beta" is free, but the limit is on the window and not on the row.
  ui.async("configure", 3, json::Object{{"id", "beta"}});
  json::Array busy = h.page.done(3);
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_EQ(busy[2].getString("error"), "Уже идёт другая настройка, дождитесь её");

  ui.cancel();
  json::Value done = h.page.event("done");
  // Safe to compare now: the answer was stored before the run could return and send "done".
  EXPECT_EQ(blocking.answer, 1);
  EXPECT_EQ(done.getString("op"), "configure");
  EXPECT_EQ(done.getString("id"), "alpha");
  EXPECT_EQ(*done.find("ok"), json::Value(false));
  EXPECT_EQ(done.getString("error"), "Отменено");
  EXPECT_EQ(done.getString("detail"), "проверка ключа: " + ErrCancelled().text());
  // The refused second configure adds no event of its own; it was answered through __done alone.
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"step", "progress", "ask", "done"}));
  EXPECT_EQ(json::writeCompact(*ui.init("", false).find("questions")), "[]");

  // The run has ended: the next one may start, and a restore ignores cancelling.
  ASSERT_TRUE(startWhenIdle(ui, "restore", {{"id", "beta"}}).has_value());
  ui.cancel();
  // The log still holds the configure's "done" as number 0, so the restore's is number 1.
  json::Value restored = h.page.event("done", 1);
  EXPECT_EQ(*restored.find("ok"), json::Value(true));
  // A restore has no running program to report, so the field is absent, not false.
  EXPECT_EQ(restored.find("running"), nullptr);
  // Options are prepared only for runs that start: the refused configure of "beta" left no entry.
  EXPECT_EQ(h.targets.equipped, (std::vector<std::string>{"alpha", "beta"}));
}

// A question left open does not hold the run: cancelling answers it with no, and so does
// closing the window.
TEST(WebOps, CancelAndCloseAnswerAnOpenQuestion) {
  Host h;
  Blocking blocking;
  h.row(0).configure = blocking.configure;
  webUI& ui = h.start(kKey);
  ASSERT_TRUE(ui.Do("configure", json::Object{{"id", "alpha"}}).has_value());
  // Waits until the question is open, otherwise the cancel could come before there is anything to
  // answer.
  h.page.event("ask");
  ui.cancel();
  EXPECT_EQ(h.page.event("done").getString("error"), "Отменено");
  // 0 and not -1: the question came back with no, rather than being abandoned.
  EXPECT_EQ(blocking.answer, 0);

  Blocking closed;
  h.row(0).configure = closed.configure;
  webUI& again = h.start(kKey);
  ASSERT_TRUE(again.Do("configure", json::Object{{"id", "alpha"}}).has_value());
  // The second window writes to the same log, where question 0 belongs to the first one.
  h.page.event("ask", 1);
  h.ui.reset();  // the window goes; its run is cancelled and joined
  // The reset has joined the run, so its answer is final although no event was awaited.
  EXPECT_EQ(closed.answer, 0);
}

TEST(WebOps, ConfigureResultCarriesRunningAndReplies) {
  Host h;
  h.row(1).configure = [](const Context&, Reporter&, Options opts) -> ConfigureOutcome {
    EXPECT_TRUE(opts.OnlyCLI);
    Result r;
    r.Running = true;
    r.Replies = {{"claude-sonnet-4-6", "Привет"}};
    // A result and an error together: the setup was made but its trial failed. The page needs
    // both, the error to show and the result to know that the program is open and what the models
    // replied.
    return {.result = r, .err = UserError("пробный запрос не прошёл")};
  };
  h.row(0).configure = [](const Context&, Reporter&, Options opts) -> ConfigureOutcome {
    EXPECT_FALSE(opts.OnlyCLI);
    return {.result = Result{}};
  };
  webUI& ui = h.start(kKey);
  ASSERT_TRUE(ui.Do("configure", json::Object{{"id", "beta"}}).has_value());
  // For a user error the detail keeps the text as written, and the error is the same text with a
  // capital.
  EXPECT_EQ(
      json::writeCompact(h.page.event("done")),
      R"({"canRestart":true,"detail":"пробный запрос не прошёл","error":"Пробный запрос не прошёл",)"
      R"("id":"beta","ok":false,"op":"configure","replies":{"claude-sonnet-4-6":"Привет"},)"
      R"("running":true,"type":"done"})");
  // A result without replies still gives the page an object to read.
  ASSERT_TRUE(startWhenIdle(ui, "configure", {{"id", "alpha"}}).has_value());
  EXPECT_EQ(json::writeCompact(h.page.event("done", 1)),
            R"({"canRestart":false,"id":"alpha","ok":true,"op":"configure","replies":{},)"
            R"("running":false,"type":"done"})");
}

// The page offers "restart" only where the host's restart reaches the program found open.
TEST(WebOps, RestartIsOfferedOnlyWhereItReachesTheOpenProgram) {
  Host h;
  // Decides by the kind of the installation the run found. Without this function, as in the
  // previous test, a row with a restart offers it for any open program.
  h.row(1).restarts = [](const Installation& app) { return app.Kind == InstallKind("reachable"); };
  struct Case {
    const char* id;
    const char* kind;
    bool running;
    bool canRestart;
  } cases[] = {
      {"alpha", "reachable", true, false},  // the row has no restart
      {"beta", "reachable", true, true},    //
      {"beta", "other", true, false},       // the restart would not reach this installation
      {"beta", "reachable", false, false},  // nothing to restart
  };
  webUI& ui = h.start(kKey);
  size_t i = 0;
  for (const Case& c : cases) {
    // Both rows give the same outcome, so a difference in canRestart comes from the row and not
    // from the run. The case is captured by value because the table keeps the function after this
    // pass.
    for (size_t row : {0, 1})
      h.row(row).configure = [c](const Context&, Reporter&, Options) -> ConfigureOutcome {
        return {.result = Result{.App = {.Kind = InstallKind(c.kind)}, .Running = c.running}};
      };
    ASSERT_TRUE(startWhenIdle(ui, "configure", {{"id", c.id}}).has_value());
    // Each run adds one "done", so the counter picks the one belonging to this case.
    json::Value done = h.page.event("done", i++);
    EXPECT_EQ(*done.find("running"), json::Value(c.running)) << c.id << " " << c.kind;
    EXPECT_EQ(*done.find("canRestart"), json::Value(c.canRestart)) << c.id << " " << c.kind;
  }
}

TEST(WebOps, RestartSwitchAndResetFollowTheTable) {
  Host h;
  webUI& ui = h.start(kKey);
  struct Case {
    const char* op;
    const char* id;
    const char* to;
    // Whether the run's "done" says it succeeded; each of these operations is accepted by Do()
    // either way. Configuring an id that has no row ends as a success with nothing done.
    bool ok;
  } cases[] = {
      {"restart", "beta", "", true},  // restarted
      {"configure", "nothing", "", true}, {"switch", "beta", "key", true},
      {"switch", "", "sub", true},        {"reset", "", "", false},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(startWhenIdle(ui, c.op, {{"id", c.id}, {"to", c.to}}).has_value()) << c.op;
    json::Value done = h.page.event("done", i++);
    EXPECT_EQ(*done.find("ok"), json::Value(c.ok)) << c.op << " " << c.id;
  }
  EXPECT_EQ(h.targets.restarted, (std::vector<std::string>{"beta"}));
  // The first switch had "to" as "key" and the second "sub", so the "ok" events come in that
  // order.
  EXPECT_EQ(h.page.event("ok").getString("text"), "к ключу");
  EXPECT_EQ(h.page.event("ok", 1).getString("text"), "к подписке");
  // Number 4 is the reset, the last of the five runs above.
  EXPECT_EQ(h.page.event("done", 4).getString("error"), "Нечего сбрасывать");

  // A restart that would do nothing is refused, not ended as a success, and starts no run.
  for (const char* id : {"alpha", "nothing", ""}) {
    // Covers a row without a restart, an id without a row and no id at all. Do() itself returns
    // the error, so no "done" event follows.
    auto refused = ui.Do("restart", json::Object{{"id", id}});
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error().text(), kNoRestartText) << id;
  }
  ui.async("restart", 7, json::Object{{"id", "alpha"}});
  EXPECT_EQ(json::writeCompact(h.page.done(7)[2]),
            R"({"detail":"эту программу отсюда не перезапустить, закройте её и откройте снова )"
            R"(сами","error":"Эту программу отсюда не перезапустить, закройте её и откройте )"
            R"(снова сами"})");
  EXPECT_EQ(h.targets.restarted, (std::vector<std::string>{"beta"}));
  // A refusal must not leave the window marked as busy, or this run could never start.
  EXPECT_TRUE(startWhenIdle(ui, "restart", {{"id", "beta"}}).has_value()) << "nothing stays busy";
}

// A row appears with what its functions say, and the channel fields come only from "beta". An
// empty "opens" is null here, while the page texts a row lacks are left out altogether.
TEST(WebOps, ProgramsFollowTheTable) {
  Host h;
  json::Value rows = h.start().programs();
  EXPECT_EQ(
      json::writeCompact(rows),
      R"([{"canRestore":false,"connected":false,"group":"A","id":"alpha","installed":false,)"
      R"("needs":"any","opens":null,"sub":"sub alpha","title":"Title alpha"},)"
      R"({"canReset":true,"canRestore":false,"channel":"key","connected":false,"group":"B",)"
      R"("hasKey":true,"id":"beta","installed":false,"needs":"any","opens":null,"sub":"sub beta",)"
      R"("subOK":false,"title":"Title beta"}])");
  // open() returns the text to show. A row that finds nothing and an id that has no row get the
  // same one, and no launch is tried.
  EXPECT_EQ(h.ui->open("beta"), kNotInstalledText);
  EXPECT_EQ(h.ui->open("unknown"), kNotInstalledText);
  EXPECT_TRUE(h.targets.launched.empty());
}

TEST(WebOps, InstalledProgramOpensAndShowsLaunchFailuresWhole) {
  Host h;
  // Makes the "beta" row find its program, so "opens" lists it and open() gets as far as the
  // launch.
  h.targets.installed = "/bin/beta";
  webUI& ui = h.start();
  json::Value rows = ui.programs();
  EXPECT_EQ(json::writeCompact(*(*rows.array())[1].find("opens")), R"(["beta"])");
  // Both the message and its cause are shown, unlike the short errors of the runs.
  EXPECT_EQ(ui.open("beta"), "не удалось открыть kind-beta: /bin/beta пропал");
  EXPECT_EQ(h.targets.launched, (std::vector<std::string>{"kind-beta /bin/beta"}));
}

// What the page shows of a row beyond the list's fields comes with it when the row says it.
TEST(WebOps, ProgramsCarryTheRowsPageTexts) {
  Host h;
  h.row(0).icon = "term";
  h.row(1).openLabel = "Открыть терминал";
  h.row(1).switchNote = "beta перезапустится";
  json::Value rows = h.start().programs();
  const json::Value& alpha = (*rows.array())[0];
  const json::Value& beta = (*rows.array())[1];
  EXPECT_EQ(alpha.getString("icon"), "term");
  // Absent, not empty, so the page can fall back on its own label.
  EXPECT_EQ(alpha.find("openLabel"), nullptr);
  EXPECT_EQ(beta.getString("openLabel"), "Открыть терминал");
  EXPECT_EQ(beta.getString("switchNote"), "beta перезапустится");
}

// The program's own table: six rows in the list's order, nothing installed in an empty home.
TEST(WebOps, DefaultTableOnAnEmptyComputer) {
  TempDir home, state;
  PageLog page;
  // PATH points at the empty home folder, so command-line programs installed on the machine that
  // runs the tests are not picked up.
  testing::ScopedEnv path("PATH", home.str());
  auto ui = std::make_shared<webUI>(AppEnv{.home = home.str(), .stateDir = state.str()}, "",
                                    DefaultWebEngine(), page.emitter());
  json::Value rows = ui->programs();
  std::vector<std::string> ids;
  for (const json::Value& row : *rows.array()) {
    ids.push_back(row.getString("id"));
    EXPECT_EQ(*row.find("installed"), json::Value(false)) << ids.back();
    EXPECT_EQ(*row.find("opens"), json::Value()) << ids.back();
    EXPECT_EQ(*row.find("canRestore"), json::Value(false)) << ids.back();
    // Checked in both directions: the rows of the ChatGPT group have a channel and no other row
    // does.
    EXPECT_EQ(row.find("channel") != nullptr, row.getString("group") == "ChatGPT");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "opencode-cli", "claudedesktop", "claude",
                                           "chatgpt", "codex"}));
}

TEST(WebOps, InitThemeUpdateAndAddresses) {
  Host h;
  webUI& ui = h.start("tr_sk_12345678");  // exactly 14 bytes
  std::string themeFile = joinPath(h.state.str(), "theme");

  // No theme was chosen, only the title bar's shade is given, so nothing is written.
  ui.theme("", true);
  EXPECT_FALSE(std::filesystem::exists(themeFile));
  ui.theme("dark", false);
  EXPECT_EQ(*readFile(themeFile), "dark");
  // An unknown name leaves the saved theme alone, yet the title bar still follows the flag. That
  // is why three calls give three entries in `bars`.
  ui.theme("purple", true);
  EXPECT_EQ(*readFile(themeFile), "dark");
  EXPECT_EQ(h.platform->bars, (std::vector<bool>{true, false, true}));

  json::Value init = ui.init("codex", true);
  // A key of exactly 14 bytes is its own prefix, without an ellipsis. "run" and "update" are left
  // out while there is nothing to tell.
  EXPECT_EQ(json::writeCompact(init),
            R"({"app":"codex","auto":true,"key":"tr_sk_12345678","keyPrefix":"tr_sk_12345678",)"
            R"("questions":[],"site":"","theme":"dark","version":")" +
                programVersion() + R"("})");
  // One byte more, 15 in all, and the first 14 are shown with the ellipsis.
  EXPECT_EQ(keyPrefix("tr_sk_123456789"), "tr_sk_12345678…");

  // Plain http, a cut-off address and a script are dropped without a word; only the last one
  // reaches the platform.
  for (const char* url :
       {"http://trovane.ru", "https:/", "javascript:alert(1)", "https://trovane.ru/u"})
    ui.openUrl(url);
  EXPECT_EQ(h.platform->opened, (std::vector<std::string>{"https://trovane.ru/u"}));

  // Without a finished download there is no file to apply, so the platform is not called.
  EXPECT_EQ(ui.applyUpdate(), "обновление ещё не скачано");
  ui.updateReady({{.Version = "0.2.0", .SHA256 = "ab12", .Notes = "Новое"}, "/tmp/new.exe"});
  EXPECT_EQ(json::writeCompact(*ui.init("", false).find("update")),
            R"({"notes":"Новое","version":"0.2.0"})");
  EXPECT_EQ(ui.applyUpdate(), "не удалось обновиться: диск полон");
  // The apply checks the file against the manifest it was downloaded for.
  EXPECT_EQ(h.platform->applied, (std::vector<std::string>{"/tmp/new.exe", "0.2.0", "ab12"}));

  Blocking blocking;
  h.row(0).configure = blocking.configure;
  webUI& busy = h.start(kKey);
  // The update is ready, so the refusal below can only come from the run in progress.
  busy.updateReady({{.Version = "0.2.0"}, "/tmp/new.exe"});
  ASSERT_TRUE(busy.Do("configure", json::Object{{"id", "alpha"}}).has_value());
  EXPECT_EQ(busy.applyUpdate(), "дождитесь окончания настройки и нажмите «Обновить» ещё раз");
  busy.answer(*h.page.event("ask").find("id")->asInt(), false);
  busy.cancel();
  // `blocking` is destroyed before the Host and its window, so the run must have left its function
  // by now.
  h.page.event("done");
}

TEST(WebOps, BackgroundTasksOfferTheUpdateAndMakeTheReserve) {
  Host h;
  webUI& plain = h.start();
  plain.startTasks();
  json::Array offer = h.page.call("__update");
  EXPECT_EQ(json::writeCompact(offer), R"([{"notes":"Заметки","version":"0.3.0"}])");
  // The site is empty because this AppEnv sets none.
  EXPECT_EQ(h.platform->checked, (std::vector<std::string>{"", h.home.str()}));
  // The offer is also kept for init(), so a page loaded after the "__update" call still shows it.
  EXPECT_EQ(json::writeCompact(*plain.init("", false).find("update")),
            R"({"notes":"Заметки","version":"0.3.0"})");

  // Declared before the window whose task fulfils it, so it outlives that task. A promise takes
  // one value, so a second call of the reserve would throw.
  std::promise<std::pair<std::string, std::string>> reserve;
  WebEngine engine{
      .gateway = h.gateway, .keys = h.keys, .targets = h.targets.table, .platform = h.platform};
  engine.codexReserve = [&](const std::string& stateDir, const std::string& home) -> Status {
    reserve.set_value({stateDir, home});
    // The reserve is optional work: its failure must not disturb the window.
    return Fail(Error("Codex не найден"));
  };
  webUI withReserve(AppEnv{.home = h.home.str(), .stateDir = h.state.str()}, "", engine,
                    h.page.emitter());
  withReserve.startTasks();
  // Waits for the task and checks the order of its arguments: the state folder first, then home.
  // There is no time limit, so a task that never runs hangs here.
  EXPECT_EQ(reserve.get_future().get(), std::pair(h.state.str(), h.home.str()));
}

TEST(WebOps, UsageUnavailableIsNoFailure) {
  Host h;
  webUI& ui = h.start(kKey);
  auto report = ui.Do("usage", json::Value());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->getString("key"), kKey);

  // The error is wrapped, so the window has to look through the chain to recognise it. It becomes
  // a normal answer that the page can show, not a failure.
  h.gateway->usageError = Wrap("отчёт", ErrUsageUnavailable());
  report = ui.Do("usage", json::Value());
  ASSERT_TRUE(report);
  EXPECT_EQ(json::writeCompact(*report), R"({"unavailable":true})");

  // Any doubt about the key is a real failure and must come back as the same error, not as
  // "unavailable".
  h.gateway->usageError = ErrKeyRejected();
  report = ui.Do("usage", json::Value());
  ASSERT_FALSE(report);
  EXPECT_TRUE(Is(report.error(), ErrKeyRejected()));
}

TEST(WebWindow, SizeFollowsDPIAndScreen) {
  struct Case {
    unsigned dpi, sw, sh, w, h;
  } cases[] = {
      {96, 1000, 700, 920, 616},
      {144, 3840, 2160, 1440, 1020},
      {96, 0, 0, 960, 680},
      {0, 1920, 1080, 960, 680},
  };
  for (const auto& c : cases) {
    WindowSize s = windowSize(c.dpi, c.sw, c.sh);
    EXPECT_EQ(s.width, c.w) << c.dpi << " " << c.sw;
    EXPECT_EQ(s.height, c.h) << c.dpi << " " << c.sw;
  }
}

TEST(WebWindow, PageServesTheListedFontsBesideIt) {
  // Holds one font file and knows no other, which stands for a list that names a missing file.
  auto read = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "ui/fonts/A-400-latin.woff2") return std::string_view("abcd");
    return std::nullopt;
  };
  // Each row is family, weight, file and character range. The second names a file that read()
  // lacks and the third is too short; both are skipped without spoiling the first.
  std::string list =
      R"([["A B","400","A-400-latin.woff2","U+0000-00FF"],["A B","500","missing.woff2","U+0400"],["bad"]])";
  // The marker stands in the text twice, and just the first one is replaced.
  WebPage page = pageHTML("<style>/*FONTS*/</style>/*FONTS*/", list, read);
  EXPECT_EQ(page.html,
            "<style>@font-face{font-family:'A B';font-weight:400;font-style:normal;"
            "font-display:block;src:url(/fonts/A-400-latin.woff2) format('woff2');"
            "unicode-range:U+0000-00FF}\n"
            "</style>/*FONTS*/");
  // The key is the address used in the rule's src, so what the page asks for can be looked up
  // directly.
  EXPECT_EQ(page.fonts,
            (std::map<std::string, std::string_view>{{"/fonts/A-400-latin.woff2", "abcd"}}));
  // An unreadable list leaves a page without fonts, but the marker is still removed.
  WebPage none = pageHTML("<style>/*FONTS*/</style>", "not json", read);
  EXPECT_EQ(none.html, "<style></style>");
  EXPECT_TRUE(none.fonts.empty());
}

TEST(WebWindow, BuiltInPageHasEveryFont) {
  auto html = BuiltinFile("ui/index.html");
  auto list = BuiltinFile("ui/fonts/fonts.json");
  ASSERT_TRUE(html && list);
  // The page is built in compressed: what comes out is the whole page.
  EXPECT_TRUE(html->starts_with("<!doctype html>") || html->starts_with("<!DOCTYPE html>"));
  // The closing tag shows that the unpacked page was not cut short.
  EXPECT_NE(html->find("</html>"), std::string::npos);
  WebPage page = pageHTML(*html, *list, BuiltinFile);
  size_t rules = 0;
  // Finds each rule and steps one byte on before the next search, or it would find the same one
  // for ever.
  for (size_t at = 0; (at = page.html.find("@font-face", at)) != std::string::npos; ++at) ++rules;
  EXPECT_EQ(rules, 12u);
  // As many addresses as rules: no two rules share a file, and no listed font was dropped because
  // its file is missing.
  EXPECT_EQ(page.fonts.size(), 12u);
  EXPECT_EQ(page.html.find("/*FONTS*/"), std::string::npos);
  EXPECT_NE(page.html.find("font-family:'IBM Plex Mono';font-weight:600"), std::string::npos);
  // Every font file is a WOFF2 file.
  for (const auto& [address, data] : page.fonts) EXPECT_TRUE(data.starts_with("wOF2")) << address;
  // What the page loads ahead is served.
  const std::regex preload(R"re(<link rel="preload" href="([^"]+)" as="font")re");
  size_t preloads = 0;
  for (std::sregex_iterator it(page.html.begin(), page.html.end(), preload), end; it != end;
       ++it, ++preloads)
    EXPECT_TRUE(page.fonts.contains((*it)[1].str())) << (*it)[1].str();
  // Without this the loop above would pass without checking anything if the pattern stopped
  // matching the page.
  EXPECT_GT(preloads, 0u);
}

}  // namespace
}  // namespace trovane
