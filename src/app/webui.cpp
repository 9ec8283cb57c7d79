#include "app/webui.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/builtin.h"
#include "app/console.h"
#include "app/webview.h"
#include "base/text.h"
#include "base/version.h"
#include "os/files.h"
#include "setup/api.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;

json::Value names(const std::vector<Model>& models) {
  json::Array out;
  for (const auto& m : models) out.emplace_back(m.Name);
  return out;
}

json::Object linesObject(const Lines& l) {
  return {{"product", l.Product()},
          {"claude", names(l.Claude)},
          {"gpt", names(l.GPT)},
          {"other", names(l.Other)}};
}

// The {error, detail} pair the page shows: the short message, and the whole text for its log.
json::Object failure(const Error& err, std::optional<std::string> shown = std::nullopt) {
  return {{"error", shown ? *shown : capitalizeFirst(Short(err))}, {"detail", err.text()}};
}

bool isTarget(const std::string& id, std::initializer_list<std::string_view> ids) {
  for (auto t : ids)
    if (id == t) return true;
  return false;
}

// Clears the run's mark however the worker ends.
struct RunEnd {
  std::function<void()> fn;
  ~RunEnd() { fn(); }
};

}  // namespace

WindowSize windowSize(unsigned dpi, unsigned screenWidth, unsigned screenHeight) {
  if (dpi == 0) dpi = 96;
  WindowSize s{960 * dpi / 96, 680 * dpi / 96};
  if (screenWidth != 0 && screenWidth * 92 / 100 < s.width) s.width = screenWidth * 92 / 100;
  if (screenHeight != 0 && screenHeight * 88 / 100 < s.height) s.height = screenHeight * 88 / 100;
  return s;
}

std::string keyPrefix(std::string_view key) {
  if (key.size() <= 14) return std::string(key);
  return std::string(key.substr(0, 14)) + "…";
}

std::string pageHTML(std::string_view html, std::string_view fontList,
                     const std::function<std::optional<std::string_view>(std::string_view)>& read) {
  std::string rules;
  auto list = json::parse(fontList);
  const json::Array* rows = list ? list->array() : nullptr;
  for (const json::Value& row : rows ? *rows : json::Array{}) {
    const json::Array* cells = row.array();
    if (!cells || cells->size() != 4) continue;
    const std::string *family = (*cells)[0].string(), *weight = (*cells)[1].string(),
                      *file = (*cells)[2].string(), *range = (*cells)[3].string();
    if (!family || !weight || !file || !range) continue;
    auto data = read("ui/fonts/" + *file);
    if (!data) continue;
    rules += fmt::format(
        "@font-face{{font-family:'{}';font-weight:{};font-style:normal;font-display:block;"
        "src:url(data:font/woff2;base64,{}) format('woff2');unicode-range:{}}}\n",
        *family, *weight, base64Encode(*data), *range);
  }
  std::string page(html);
  size_t at = page.find("/*FONTS*/");
  if (at != std::string::npos) page.replace(at, 9, rules);
  return page;
}

webUI::webUI(AppEnv env, std::string key, WebEngine engine, Emit emit)
    : env_(std::move(env)),
      engine_(std::move(engine)),
      emit_(std::move(emit)),
      key_(std::move(key)) {
  site_ = env_.site.empty() ? std::string(kSiteEndpoint) : env_.site;
}

std::string webUI::currentKey() {
  std::lock_guard lock(mu_);
  return key_;
}

json::Value webUI::init(const std::string& app, bool autoStart) {
  std::string key = currentKey();
  auto theme = readFile(joinPath(env_.stateDir, "theme"));
  json::Object o{
      {"key", key}, {"keyPrefix", keyPrefix(key)}, {"version", programVersion()},
      {"app", app}, {"auto", autoStart},           {"theme", theme ? *theme : std::string()}};
  std::lock_guard lock(mu_);
  o.emplace("site", site_);
  if (update_)
    o.emplace("update", json::Object{{"version", update_->version}, {"notes", update_->notes}});
  return o;
}

void webUI::updateReady(pendingUpdate update) {
  json::Object page{{"version", update.version}, {"notes", update.notes}};
  {
    std::lock_guard lock(mu_);
    update_ = std::make_shared<const pendingUpdate>(std::move(update));
  }
  emit_("__update", {page});
}

std::string webUI::applyUpdate() {
  std::shared_ptr<const pendingUpdate> update;
  bool busy;
  {
    std::lock_guard lock(mu_);
    update = update_;
    busy = busy_;
  }
  if (!update) return "обновление ещё не скачано";
  if (busy) return "дождитесь окончания настройки и нажмите «Обновить» ещё раз";
  if (auto st = engine_.applyUpdate(update->path); !st)
    return "не удалось обновиться: " + st.error().text();
  if (terminate_)
    std::thread([end = terminate_] {
      std::this_thread::sleep_for(300ms);
      end();
    }).detach();
  return {};
}

void webUI::theme(const std::string& pref, bool dark) {
  if (pref == "auto" || pref == "light" || pref == "dark") {
    if (makeDirAll(env_.stateDir, 0700)) (void)writeFile(joinPath(env_.stateDir, "theme"), pref);
  }
  engine_.titleBar(dark);
}

void webUI::openUrl(const std::string& url) {
  if (url.size() >= 8 && url.starts_with("https://")) engine_.openURL(url);
}

void webUI::cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

void webUI::async(const std::string& op, int64_t id, const json::Value& payload) {
  std::thread([self = shared_from_this(), op, id, payload] {
    auto result = self->Do(op, payload);
    if (!result)
      self->emit_("__done", {id, false, failure(result.error())});
    else
      self->emit_("__done", {id, true, *result});
  }).detach();
}

ErrorOr<json::Value> webUI::Do(const std::string& op, const json::Value& payload) {
  if (op == "lines") return lines();
  if (op == "setKey") return setKey(payload);
  if (op == "usage") return usage();
  if (op == "forgetKey") {
    {
      std::lock_guard lock(mu_);
      key_.clear();
    }
    TRY(engine_.forgetKey(env_.stateDir));
    return json::Value();
  }
  if (isTarget(op, {"configure", "restore", "switch", "reset", "restart"})) {
    const bool* withCLI = payload.find("withCli") ? payload.find("withCli")->boolean() : nullptr;
    TRY(run(op, payload.getString("id"), withCLI && *withCLI, payload.getString("to")));
    return json::Value();
  }
  return Fail(Error(fmt::format("unknown op {}", quote(op))));
}

namespace {

// What "lines", "setKey" and "usage" share: a 60-second limit and a 30-second client.
struct GatewayCall {
  Context ctx = Context().withTimeout(60s);
  std::shared_ptr<http::Client> client = http::NewClient({.overall = 30s});
  ~GatewayCall() { ctx.cancel(); }
};

std::string gatewayBase(const AppEnv& env) {
  return env.base.empty() ? std::string(kPrimaryGateway) : env.base;
}

}  // namespace

ErrorOr<json::Value> webUI::setKey(const json::Value& payload) {
  const std::string* typed = payload.string();
  std::string key = TRY(CleanKey(typed ? *typed : std::string()));
  GatewayCall call;
  auto ids = engine_.models(call.ctx, gatewayBase(env_), key, call.client);
  if (!ids && !engine_.isNoTokens(ids.error())) return Fail(ids.error());
  json::Object out{{"key", key}, {"keyPrefix", keyPrefix(key)}};
  if (ids) {
    Lines l = engine_.lines(*ids);
    if (!l.HasClaude() && !l.HasGPT()) return Fail(UserError(kNoModelsText));
    out.merge(linesObject(l));
  } else {
    out.emplace("noTokens", true);  // the key is genuine, only its tokens are spent
  }
  TRY(engine_.saveKey(env_.stateDir, key));
  std::lock_guard lock(mu_);
  key_ = key;
  return out;
}

ErrorOr<json::Value> webUI::lines() {
  GatewayCall call;
  auto ids = engine_.models(call.ctx, gatewayBase(env_), currentKey(), call.client);
  if (!ids) {
    if (engine_.isNoTokens(ids.error())) return json::Object{{"noTokens", true}};
    return Fail(ids.error());
  }
  return linesObject(engine_.lines(*ids));
}

ErrorOr<json::Value> webUI::usage() {
  GatewayCall call;
  std::string site;
  {
    std::lock_guard lock(mu_);
    site = site_;
  }
  auto report = engine_.usage(call.ctx, call.client, site, currentKey());
  if (!report && engine_.isUsageUnavailable(report.error()))
    return json::Object{{"unavailable", true}};
  return report;
}

Status webUI::run(const std::string& op, const std::string& id, bool withCLI,
                  const std::string& to) {
  Context ctx;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (busy_) return Fail(UserError(kBusyText));
    busy_ = true;
    ctx = Context().withCancel();
    cancel_ = [ctx] { ctx.cancel(); };
    key = key_;
  }
  Options opts;
  opts.Base = env_.base;
  opts.Key = key;
  opts.Home = env_.home;
  opts.StateDir = env_.stateDir;
  opts.SkipTest = env_.skipTest;
  opts.HTTP = http::NewClient(http::GatewayClientOptions());
  opts.WithCLI = withCLI;
  opts.OnlyCLI = id == "opencode-cli";
  engine_.equip(opts, id);
  std::weak_ptr<webUI> weak = weak_from_this();
  opts.Confirm = [weak](const std::string& question) {
    auto self = weak.lock();
    return self && self->ask(question);
  };
  std::thread([self = shared_from_this(), op, id, to, ctx, opts = std::move(opts)]() mutable {
    self->worker(op, id, to, std::move(ctx), std::move(opts));
  }).detach();
  return {};
}

void webUI::worker(const std::string& op, const std::string& id, const std::string& to, Context ctx,
                   Options opts) {
  RunEnd end{[this] {
    std::lock_guard lock(mu_);
    busy_ = false;
    cancel_ = nullptr;
  }};
  webReporter reporter(emit_);
  std::optional<Result> result;
  std::optional<Error> err;
  auto take = [&](ConfigureOutcome o) {
    result = std::move(o.result);
    err = std::move(o.err);
  };
  auto status = [&](const Status& st) {
    if (!st) err = st.error();
  };
  bool openCode = isTarget(id, {"opencode", "opencode-cli"});
  bool codex = isTarget(id, {"codex", "chatgpt"});
  // The target whose runs serve this id: both OpenCode rows share OpenCode's runs.
  std::string app = openCode ? "opencode" : id;
  bool known = openCode || codex || isTarget(id, {"claude", "claudedesktop"});

  if (op == "configure" && known) {
    take(engine_.runs(app).configure(ctx, reporter, opts));
  } else if (op == "restore" && known) {
    err = engine_.runs(app).restore(reporter, opts).err;
  } else if (op == "switch") {
    take(engine_.switchCodex(ctx, reporter, opts, to == "key"));
  } else if (op == "reset") {
    status(engine_.resetCodex(reporter, opts));
  } else if (op == "restart" && codex) {
    status(engine_.restartCodex(reporter, opts));
  } else if (op == "restart" && id == "opencode") {
    if (auto path = engine_.findDesktop()) status(engine_.restartOpenCode("desktop", *path));
  } else if (op == "restart" && id == "claudedesktop") {
    status(engine_.closeClaudeDesktop());
    if (!err) status(engine_.launchClaudeDesktop());
  }

  json::Object done{{"type", "done"}, {"op", op}, {"id", id}, {"ok", !err}};
  if (err)
    done.merge(failure(
        *err, Is(*err, ErrCancelled()) ? std::optional<std::string>("Отменено") : std::nullopt));
  if (result) {
    done.emplace("running", result->Running);
    json::Object replies;
    for (const auto& [model, reply] : result->Replies) replies.emplace(model, reply);
    done.emplace("replies",
                 result->Replies.empty() ? json::Value() : json::Value(std::move(replies)));
  }
  emit_("__ev", {std::move(done)});
}

bool webUI::ask(const std::string& text) {
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++askSeq_;
    answers_[id] = slot;
  }
  emit_("__ev", {json::Object{{"type", "ask"}, {"id", id}, {"text", text}}});
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->value.has_value(); });
  return *slot->value;
}

void webUI::answer(int64_t id, bool yes) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(id);
    if (it == answers_.end()) return;  // never asked, or answered already
    slot = it->second;
    answers_.erase(it);
  }
  {
    std::lock_guard lock(slot->mu);
    slot->value = yes;
  }
  slot->cv.notify_all();
}

std::string webUI::open(const std::string& id) {
  std::optional<std::string> path;
  std::string kind = id;
  if (id == "opencode") {
    path = engine_.findDesktop();
    kind = "desktop";
  } else if (id == "opencode-cli") {
    if (auto cli = engine_.findOpenCodeCLI()) {
      path = cli->Path;
      kind = cli->Kind;
    }
  } else if (id == "codex") {
    path = engine_.findCodex();
  } else if (id == "chatgpt") {
    path = engine_.findChatGPT();
  } else if (id == "claude") {
    path = engine_.findClaude();
  } else if (id == "claudedesktop") {
    path = engine_.findClaudeDesktop();
  }
  if (!path) return kNotInstalledText;
  if (auto st = engine_.launch(kind, *path); !st) return st.error().text();
  return {};
}

json::Value webUI::programs() {
  bool desktop = engine_.findDesktop().has_value();
  bool cli = engine_.findOpenCodeCLI().has_value();
  bool codex = engine_.findCodex().has_value();
  bool chatgpt = engine_.findChatGPT().has_value();
  bool claude = engine_.findClaude().has_value();
  bool claudeDesktop = engine_.findClaudeDesktop().has_value();
  bool codexOn = engine_.codexConnected(env_.home);
  bool openCodeOn = engine_.openCodeConnected(env_.home);
  WebEngine::CodexState state = engine_.codexState(env_.home);
  bool subOK = engine_.codexSubscription(env_.home);
  bool canReset = engine_.codexReserve(env_.stateDir);

  auto row = [&](const char* group, const std::string& id, const char* title, const char* sub,
                 const char* needs, bool installed, bool connected, const char* backup) {
    json::Object r{
        {"group", group},
        {"id", id},
        {"title", title},
        {"sub", sub},
        {"needs", needs},
        {"installed", installed},
        {"connected", connected},
        {"canRestore", engine_.canRestore(env_.stateDir, backup)},
        {"opens", installed ? json::Value(json::Array{json::Value(id)}) : json::Value()}};
    if (id == "codex" || id == "chatgpt") {
      r.emplace("channel", state.channel);
      r.emplace("hasKey", state.hasKey);
      r.emplace("subOK", subOK);
      r.emplace("canReset", canReset);
    }
    return json::Value(std::move(r));
  };
  return json::Array{
      row("OpenCode", "opencode", "OpenCode", "Приложение для Windows · все доступные модели",
          "any", desktop, openCodeOn, "opencode"),
      row("OpenCode", "opencode-cli", "OpenCode CLI",
          "В терминале, команда opencode · все доступные модели", "any", cli, openCodeOn,
          "opencode"),
      row("Claude", "claudedesktop", "Claude Desktop",
          "Приложение Claude без аккаунта · модели Claude", "claude", claudeDesktop,
          engine_.claudeDesktopConnected(), "claudedesktop"),
      row("Claude", "claude", "Claude Code", "Агент Anthropic в терминале · модели Claude",
          "claude", claude, engine_.claudeConnected(env_.home), "claude"),
      row("ChatGPT", "chatgpt", "ChatGPT", "Приложение с Codex внутри · модели GPT", "gpt", chatgpt,
          codexOn, "codex"),
      row("ChatGPT", "codex", "Codex CLI", "Агент OpenAI в терминале · модели GPT", "gpt", codex,
          codexOn, "codex"),
  };
}

void webReporter::event(json::Object ev) {
  emit_("__ev", {std::move(ev)});
}
void webReporter::OK(const std::string& text) {
  event({{"type", "ok"}, {"text", text}});
}
void webReporter::Progress(int64_t done, int64_t total, const std::string& text) {
  event({{"type", "progress"}, {"done", done}, {"total", total}, {"text", text}});
}
void webReporter::Step(const std::string& text) {
  event({{"type", "step"}, {"text", text}});
}
void webReporter::Warn(const std::string& text) {
  event({{"type", "warn"}, {"text", text}});
}

}  // namespace trovane

namespace trovane {

bool runWebUI(const AppEnv& env, const std::string& key, const std::string& app, bool autoStart,
              const std::string& browser) {
  // The window's size in the browser's own units, centred on the screen.
  unsigned dpi = screenDPI();
  WindowSize screen = screenSize();
  WindowSize size = windowSize(dpi, screen.width, screen.height);
  WindowOptions options{
      .title = "trovane",
      .width = static_cast<int>(size.width * 96 / dpi),
      .height = static_cast<int>(size.height * 96 / dpi),
      .userDataDir = joinPath(env.stateDir, "webview"),
      .browser = browser,
      .announce =
          [](const std::string& url) {
            attachConsole();
            writeStdout(fmt::format("Откройте программу в браузере по адресу {}\n", url));
          },
  };
  if (screen.width && screen.height) {
    options.x = static_cast<int>((screen.width * 96 / dpi - options.width) / 2);
    options.y = static_cast<int>((screen.height * 96 / dpi - options.height) / 2);
  }
  auto created = WebView::Create(options);
  if (!created) return false;
  std::shared_ptr<WebView> w = std::move(*created);

  // Page calls from workers that outlive the window go nowhere instead of into a dead view.
  struct Outlet {
    std::mutex mu;
    WebView* view;
  };
  auto outlet = std::make_shared<Outlet>();
  outlet->view = w.get();
  auto emit = [outlet](const std::string& fn, json::Array args) {
    std::lock_guard lock(outlet->mu);
    if (outlet->view) outlet->view->callPage(fn, std::move(args));
  };

  WebEngine engine = DefaultWebEngine();
  engine.titleBar = [emit](bool dark) { emit("__titleBar", {dark}); };
  auto u = std::make_shared<webUI>(env, key, std::move(engine), emit);
  u->setTerminate([outlet] {
    std::lock_guard lock(outlet->mu);
    if (outlet->view) outlet->view->terminate();
  });
  u->theme("", true);

  w->bind("app_init", [u, app, autoStart] { return u->init(app, autoStart); });
  w->bind("app_applyUpdate", [u] { return u->applyUpdate(); });
  w->bind("app_theme", [u](std::string pref, bool dark) { u->theme(pref, dark); });
  w->bind("app_programs", [u] { return u->programs(); });
  w->bind("app_async",
          [u](std::string op, int64_t id, json::Value payload) { u->async(op, id, payload); });
  w->bind("app_answer", [u](int64_t id, bool yes) { u->answer(id, yes); });
  w->bind("app_open", [u](std::string id) { return u->open(id); });
  w->bind("app_openUrl", [u](std::string url) { u->openUrl(url); });
  w->bind("app_cancel", [u] { u->cancel(); });

  auto html = BuiltinFile("ui/index.html");
  auto fonts = BuiltinFile("ui/fonts/fonts.json");
  w->setHTML(pageHTML(html ? *html : "", fonts ? *fonts : "", BuiltinFile));
  w->run();

  std::lock_guard lock(outlet->mu);
  outlet->view = nullptr;
  return true;
}

}  // namespace trovane
