#include "app/webui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "app/builtin.h"
#include "os/files.h"
#include "base/version.h"
#include "fake_gateway.h"
#include "setup/keystore.h"
#include "subprocess.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What the page receives, in order.
class PageLog {
 public:
  webUI::Emit emitter() {
    return [this](const std::string& fn, json::Array args) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back(fn, std::move(args));
      }
      cv_.notify_all();
    };
  }
  // The first event of `type` sent through window.__ev, waiting up to five seconds for it.
  json::Value event(const std::string& type, size_t skip = 0) {
    std::unique_lock lock(mu_);
    json::Value found;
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

const std::string kKey = "tr_sk_0123456789abcdef";

// Starts a run once the previous one has let go of the window (just after its "done" event).
ErrorOr<json::Value> startWhenIdle(webUI& ui, const std::string& op, json::Object payload) {
  auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto r = ui.Do(op, payload);
    if (r || r.error().text() != kBusyText || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(5ms);
  }
}

struct Host {
  TempDir home, state;
  PageLog page;
  std::vector<std::string> models = {"claude-sonnet-4-6", "gpt-6-luna"};
  bool noTokens = false;
  std::map<std::string, std::string> saved;  // the key store: folder -> key
  int modelCalls = 0;
  WebEngine engine = DefaultWebEngine();
  std::shared_ptr<webUI> ui;

  Host() {
    engine.models = [this](const Context&, const std::string&, const std::string& key,
                           std::shared_ptr<http::Client>) -> ErrorOr<std::vector<std::string>> {
      ++modelCalls;
      EXPECT_EQ(key, kKey);
      if (noTokens) return Fail(UserError("на ключе закончились токены"));
      return models;
    };
    engine.isNoTokens = [this](const Error&) { return noTokens; };
    engine.lines = [](const std::vector<std::string>& ids) {
      Lines l;
      for (const auto& id : ids) {
        Model m{id, "name of " + id};
        if (id.starts_with("claude-"))
          l.Claude.push_back(m);
        else if (id.starts_with("gpt-"))
          l.GPT.push_back(m);
        else
          l.Other.push_back(m);
      }
      return l;
    };
    engine.saveKey = [this](const std::string& dir, const std::string& key) -> Status {
      saved[dir] = key;
      return {};
    };
  }
  webUI& start(std::string key = {}) {
    ui = std::make_shared<webUI>(AppEnv{.home = home.str(), .stateDir = state.str()},
                                 std::move(key), engine, page.emitter());
    return *ui;
  }
};

TEST(WebOps, SetKeyNeedsAClaudeOrGPTLine) {
  struct Case {
    const char* what;
    std::vector<std::string> models;
    bool noTokens;
    std::string result;  // compact JSON, or the error text
  } cases[] = {
      {"both lines",
       {"claude-sonnet-4-6", "gpt-6-luna"},
       false,
       R"({"claude":["name of claude-sonnet-4-6"],"gpt":["name of gpt-6-luna"],"key":"tr_sk_0123456789abcdef",)"
       R"("keyPrefix":"tr_sk_01234567…","other":[],"product":"Claude + ChatGPT"})"},
      {"no models at all", {}, false, kNoModelsText},
  };
  for (const auto& c : cases) {
    Host h;
    h.models = c.models;
    h.noTokens = c.noTokens;
    webUI& ui = h.start();
    auto r = ui.Do("setKey", json::Value("  «" + kKey + "» "));
    bool stored = h.saved.count(h.state.str()) > 0;
    if (r) {
      EXPECT_EQ(json::writeCompact(*r), c.result) << c.what;
      EXPECT_TRUE(stored) << c.what;
      EXPECT_EQ(ui.currentKey(), kKey) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), c.result) << c.what;
      EXPECT_FALSE(stored) << c.what;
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
    auto ui = std::make_shared<webUI>(
        AppEnv{.base = gateway.base(), .home = home.str(), .stateDir = state.str()}, "",
        DefaultWebEngine(), page.emitter());
    auto r = ui->Do("setKey", json::Value(kKey));
    if (r) {
      EXPECT_EQ(json::writeCompact(*r), c.result) << c.what;
      EXPECT_EQ(LoadKey(state.str()), kKey) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), c.result) << c.what;
      EXPECT_EQ(LoadKey(state.str()), "") << c.what;
    }
    if (c.mode == testing::GatewayMode::NoTokens) {
      auto lines = ui->Do("lines", json::Value());
      ASSERT_TRUE(lines.has_value());
      EXPECT_EQ(json::writeCompact(*lines), R"({"noTokens":true})");
    }
  }
}

TEST(WebOps, SetKeyRejectsMalformedKeysWithoutAskingTheGateway) {
  Host h;
  webUI& ui = h.start();
  for (const json::Value& payload :
       {json::Value("sk-foreign-key"), json::Value(42), json::Value()}) {
    EXPECT_FALSE(ui.Do("setKey", payload).has_value());
  }
  EXPECT_EQ(h.modelCalls, 0);
  EXPECT_TRUE(h.saved.empty());
}

TEST(WebOps, UnknownOpIsQuoted) {
  Host h;
  auto r = h.start().Do("se\"t", json::Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(unknown op "se\"t")");
}

TEST(WebOps, AsyncAnswersThroughDoneWithTheShortMessage) {
  Host h;
  h.models = {"kimi-k2"};
  webUI& ui = h.start();
  ui.async("setKey", 7, json::Value(kKey));
  json::Array done = h.page.done(7);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1], json::Value(false));
  EXPECT_EQ(done[2].getString("error"),
            "Ключ рабочий, но не открывает ни одной модели, напишите продавцу");
  ui.async("forgetKey", 8, json::Value());
  EXPECT_EQ(json::writeCompact(json::Value(h.page.done(8))), "[8,true,null]");
}

// A configure run that reports, asks and then waits until it is cancelled.
struct Blocking {
  std::atomic<bool> answered{false};
  AppRuns runs;
  Blocking() {
    runs.configure = [this](const Context& ctx, Reporter& r, Options opts) -> ConfigureOutcome {
      r.Step("Проверяю ключ…");
      r.Progress(5, -100, "Скачиваю");
      answered = opts.confirm("Закрыть Codex?");
      while (!ctx.done()) std::this_thread::sleep_for(5ms);
      return {.err = Wrap("проверка ключа", *ctx.err())};
    };
    runs.restore = [](Reporter& r, Options) -> RestoreOutcome {
      r.OK("Настройки возвращены");
      return {};
    };
  }
};

TEST(WebOps, OneRunAtATimeQuestionsAndCancel) {
  Host h;
  Blocking blocking;
  h.engine.runs = [&](std::string_view) -> const AppRuns& { return blocking.runs; };
  webUI& ui = h.start(kKey);

  ASSERT_TRUE(ui.Do("configure", json::Object{{"id", "opencode"}}).has_value());
  json::Value ask = h.page.event("ask");
  EXPECT_EQ(ask.getString("text"), "Закрыть Codex?");
  ui.answer(99, false);  // never asked: nothing happens
  ui.answer(*ask.find("id")->asInt(), true);

  ui.async("configure", 3, json::Object{{"id", "codex"}});
  json::Array busy = h.page.done(3);
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_EQ(busy[2].getString("error"), "Уже идёт другая настройка, дождитесь её");

  ui.cancel();
  json::Value done = h.page.event("done");
  EXPECT_TRUE(blocking.answered);
  EXPECT_EQ(done.getString("op"), "configure");
  EXPECT_EQ(done.getString("id"), "opencode");
  EXPECT_EQ(*done.find("ok"), json::Value(false));
  EXPECT_EQ(done.getString("error"), "Отменено");
  EXPECT_EQ(done.getString("detail"), "проверка ключа: " + ErrCancelled().text());
  EXPECT_EQ(h.page.types(), (std::vector<std::string>{"step", "progress", "ask", "done"}));

  // The run has ended: the next one may start, and a restore ignores cancelling.
  ASSERT_TRUE(startWhenIdle(ui, "restore", {{"id", "claude"}}).has_value());
  ui.cancel();
  json::Value restored = h.page.event("done", 1);
  EXPECT_EQ(*restored.find("ok"), json::Value(true));
  EXPECT_EQ(restored.find("running"), nullptr);
}

TEST(WebOps, ConfigureResultCarriesRunningAndReplies) {
  Host h;
  AppRuns runs;
  runs.configure = [](const Context&, Reporter&, Options opts) -> ConfigureOutcome {
    EXPECT_TRUE(opts.OnlyCLI);
    Result r;
    r.Running = true;
    r.Replies = {{"claude-sonnet-4-6", "Привет"}};
    return {.result = r, .err = UserError("пробный запрос не прошёл")};
  };
  h.engine.runs = [&](std::string_view) -> const AppRuns& { return runs; };
  ASSERT_TRUE(h.start(kKey).Do("configure", json::Object{{"id", "opencode-cli"}}).has_value());
  json::Value done = h.page.event("done");
  EXPECT_EQ(
      json::writeCompact(done),
      R"({"detail":"пробный запрос не прошёл","error":"Пробный запрос не прошёл","id":"opencode-cli",)"
      R"("ok":false,"op":"configure","replies":{"claude-sonnet-4-6":"Привет"},"running":true,"type":"done"})");
}

TEST(WebOps, RestartOfOpenCodeWithoutTheDesktopAppEndsAtOnce) {
  Host h;
  bool restarted = false;
  h.engine.restartOpenCode = [&](const std::string&, const std::string&) -> Status {
    restarted = true;
    return {};
  };
  webUI& ui = h.start();
  size_t i = 0;
  for (const char* id : {"opencode", "opencode-cli", "claude", "nothing"}) {
    ASSERT_TRUE(startWhenIdle(ui, "restart", {{"id", id}}).has_value()) << id;
    json::Value done = h.page.event("done", i++);
    EXPECT_EQ(*done.find("ok"), json::Value(true)) << id;
  }
  EXPECT_FALSE(restarted);
}

TEST(WebOps, ProgramsOnAnEmptyComputer) {
  Host h;
  json::Value rows = h.start().programs();
  ASSERT_TRUE(rows.isArray());
  ASSERT_EQ(rows.array()->size(), 6u);
  std::vector<std::string> ids;
  for (const json::Value& row : *rows.array()) {
    ids.push_back(row.getString("id"));
    EXPECT_EQ(*row.find("installed"), json::Value(false));
    EXPECT_EQ(*row.find("opens"), json::Value());
    EXPECT_EQ(*row.find("canRestore"), json::Value(false));
    bool codex = row.getString("group") == "ChatGPT";
    EXPECT_EQ(row.find("channel") != nullptr, codex);
    EXPECT_EQ(row.find("canReset") != nullptr, codex);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"opencode", "opencode-cli", "claudedesktop", "claude",
                                           "chatgpt", "codex"}));
  EXPECT_EQ(h.ui->open("codex"), kNotInstalledText);
  EXPECT_EQ(h.ui->open("unknown"), kNotInstalledText);
}

TEST(WebOps, InstalledProgramOpensAndShowsLaunchFailuresWhole) {
  Host h;
  h.engine.findCodex = [] { return std::optional<std::string>("/bin/codex"); };
  h.engine.launch = [](const std::string& kind, const std::string& path) -> Status {
    return Fail(UserError("не удалось открыть " + kind, Error(path + " пропал")));
  };
  webUI& ui = h.start();
  json::Value rows = ui.programs();
  EXPECT_EQ(json::writeCompact(*(*rows.array())[5].find("opens")), R"(["codex"])");
  EXPECT_EQ(ui.open("codex"), "не удалось открыть codex: /bin/codex пропал");
}

TEST(WebOps, InitThemeUpdateAndAddresses) {
  Host h;
  std::vector<bool> bars;
  std::vector<std::string> opened;
  h.engine.titleBar = [&](bool dark) { bars.push_back(dark); };
  h.engine.openURL = [&](const std::string& url) { opened.push_back(url); };
  h.engine.applyUpdate = [](const std::string&) -> Status { return Fail(Error("диск полон")); };
  webUI& ui = h.start("tr_sk_12345678");  // exactly 14 bytes
  std::string themeFile = joinPath(h.state.str(), "theme");

  ui.theme("", true);
  EXPECT_FALSE(std::filesystem::exists(themeFile));
  ui.theme("dark", false);
  EXPECT_EQ(*readFile(themeFile), "dark");
  ui.theme("purple", true);
  EXPECT_EQ(*readFile(themeFile), "dark");
  EXPECT_EQ(bars, (std::vector<bool>{true, false, true}));

  json::Value init = ui.init("codex", true);
  EXPECT_EQ(json::writeCompact(init),
            R"({"app":"codex","auto":true,"key":"tr_sk_12345678","keyPrefix":"tr_sk_12345678",)"
            R"("site":"https://trovane.ru","theme":"dark","version":")" +
                programVersion() + R"("})");
  EXPECT_EQ(keyPrefix("tr_sk_123456789"), "tr_sk_12345678…");

  for (const char* url :
       {"http://trovane.ru", "https:/", "javascript:alert(1)", "https://trovane.ru/u"})
    ui.openUrl(url);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://trovane.ru/u"}));

  EXPECT_EQ(ui.applyUpdate(), "обновление ещё не скачано");
  ui.updateReady({"0.2.0", "Новое", "/tmp/new.exe"});
  EXPECT_EQ(json::writeCompact(*ui.init("", false).find("update")),
            R"({"notes":"Новое","version":"0.2.0"})");
  EXPECT_EQ(ui.applyUpdate(), "не удалось обновиться: диск полон");

  Blocking blocking;
  h.engine.runs = [&](std::string_view) -> const AppRuns& { return blocking.runs; };
  webUI& busy = h.start(kKey);
  busy.updateReady({"0.2.0", "", "/tmp/new.exe"});
  ASSERT_TRUE(busy.Do("configure", json::Object{{"id", "opencode"}}).has_value());
  EXPECT_EQ(busy.applyUpdate(), "дождитесь окончания настройки и нажмите «Обновить» ещё раз");
  busy.answer(*h.page.event("ask").find("id")->asInt(), false);
  busy.cancel();
  h.page.event("done");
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

TEST(WebWindow, PageInlinesTheListedFonts) {
  auto read = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "ui/fonts/A-400-latin.woff2") return std::string_view("abcd");
    return std::nullopt;
  };
  std::string list =
      R"([["A B","400","A-400-latin.woff2","U+0000-00FF"],["A B","500","missing.woff2","U+0400"],["bad"]])";
  EXPECT_EQ(
      pageHTML("<style>/*FONTS*/</style>/*FONTS*/", list, read),
      "<style>@font-face{font-family:'A B';font-weight:400;font-style:normal;font-display:block;"
      "src:url(data:font/woff2;base64,YWJjZA==) format('woff2');unicode-range:U+0000-00FF}\n"
      "</style>/*FONTS*/");
  EXPECT_EQ(pageHTML("<style>/*FONTS*/</style>", "not json", read), "<style></style>");
}

TEST(WebWindow, BuiltInPageHasEveryFont) {
  auto html = BuiltinFile("ui/index.html");
  auto list = BuiltinFile("ui/fonts/fonts.json");
  ASSERT_TRUE(html && list);
  std::string page = pageHTML(*html, *list, BuiltinFile);
  size_t rules = 0;
  for (size_t at = 0; (at = page.find("@font-face", at)) != std::string::npos; ++at) ++rules;
  EXPECT_EQ(rules, 12u);
  EXPECT_EQ(page.find("/*FONTS*/"), std::string::npos);
  EXPECT_NE(page.find("font-family:'IBM Plex Mono';font-weight:600"), std::string::npos);
  // Every font file is a WOFF2 file.
  auto fonts = json::parse(*list);
  for (const json::Value& row : *fonts->array()) {
    auto data = BuiltinFile("ui/fonts/" + *(*row.array())[2].string());
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->starts_with("wOF2"));
  }
}

}  // namespace
}  // namespace trovane
