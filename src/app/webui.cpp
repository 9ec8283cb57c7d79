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
#include "setup/backup.h"
#include "setup/models.h"
#include "setup/status.h"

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

WebPage pageHTML(std::string_view html, std::string_view fontList,
                 const std::function<std::optional<std::string_view>(std::string_view)>& read) {
  WebPage page{.html = std::string(html)};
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
    std::string address = "/fonts/" + *file;
    rules += fmt::format(
        "@font-face{{font-family:'{}';font-weight:{};font-style:normal;font-display:block;"
        "src:url({}) format('woff2');unicode-range:{}}}\n",
        *family, *weight, address, *range);
    page.fonts.emplace(std::move(address), *data);
  }
  size_t at = page.html.find("/*FONTS*/");
  if (at != std::string::npos) page.html.replace(at, 9, rules);
  return page;
}

webUI::webUI(AppEnv env, std::string key, WebEngine engine, Emit emit)
    : env_(std::move(env)),
      engine_(std::move(engine)),
      emit_(std::move(emit)),
      key_(std::move(key)) {}

webUI::~webUI() {
  tasks_.join();  // stops every task, and so cancels a run that is still going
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
  o.emplace("site", env_.site);
  std::lock_guard lock(mu_);
  if (update_)
    o.emplace("update", json::Object{{"version", update_->manifest.Version},
                                     {"notes", update_->manifest.Notes}});
  // A reloaded page learns of the run that goes on and of the questions it still waits for.
  if (busy_) o.emplace("run", running_);
  json::Array questions;
  for (const auto& [id, slot] : answers_)
    questions.emplace_back(json::Object{{"id", id}, {"text", slot->text}});
  o.emplace("questions", std::move(questions));
  return o;
}

void webUI::updateReady(pendingUpdate update) {
  json::Object page{{"version", update.manifest.Version}, {"notes", update.manifest.Notes}};
  {
    std::lock_guard lock(mu_);
    update_ = std::make_shared<const pendingUpdate>(std::move(update));
  }
  emit_("__update", {page});
}

void webUI::startTasks() {
  tasks_.spawn([this](std::stop_token stop) {
    engine_.platform->CheckUpdates(stop, env_.site, env_.home,
                                   [this](const UpdateManifest& m, const std::string& path) {
                                     updateReady({m, path});
                                   });
  });
  if (engine_.codexReserve)
    tasks_.spawn([this](std::stop_token) {
      // Only a safety copy: a failure is no reason to trouble the user.
      engine_.codexReserve(env_.stateDir, env_.home).ignoreError();
    });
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
  if (auto st = engine_.platform->ApplyUpdate(update->path, update->manifest); !st)
    return "не удалось обновиться: " + st.error().text();
  // The page gets its answer before the window goes.
  if (terminate_)
    tasks_.spawn([end = terminate_](std::stop_token stop) {
      if (sleepFor(stop, 300ms)) end();
    });
  return {};
}

void webUI::theme(const std::string& pref, bool dark) {
  if (pref == "auto" || pref == "light" || pref == "dark") {
    if (makeDirAll(env_.stateDir, 0700)) (void)writeFile(joinPath(env_.stateDir, "theme"), pref);
  }
  engine_.platform->TitleBar(dark);
}

void webUI::openUrl(const std::string& url) {
  if (url.size() >= 8 && url.starts_with("https://")) engine_.platform->OpenURL(url);
}

void webUI::cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

void webUI::async(const std::string& op, int64_t id, const json::Value& payload) {
  tasks_.spawn([this, op, id, payload](std::stop_token) {
    auto result = Do(op, payload);
    if (!result)
      emit_("__done", {id, false, failure(result.error())});
    else
      emit_("__done", {id, true, *result});
  });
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
    TRY(engine_.keys->Forget(env_.stateDir));
    return json::Value();
  }
  if (op == "configure" || op == "restore" || op == "switch" || op == "reset" || op == "restart") {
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

}  // namespace

ErrorOr<json::Value> webUI::setKey(const json::Value& payload) {
  const std::string* typed = payload.string();
  std::string key = TRY(CleanKey(typed ? *typed : std::string()));
  GatewayCall call;
  auto ids = engine_.gateway->Models(call.ctx, env_.base, key, call.client);
  if (!ids && !Is(ids.error(), ErrNoTokens())) return Fail(ids.error());
  json::Object out{{"key", key}, {"keyPrefix", keyPrefix(key)}};
  if (ids) {
    Lines l = LinesFromModelIDs(*ids);
    if (!l.HasClaude() && !l.HasGPT()) return Fail(UserError(kNoModelsText));
    out.merge(linesObject(l));
  } else {
    out.emplace("noTokens", true);  // the key is genuine, only its tokens are spent
  }
  TRY(engine_.keys->Save(env_.stateDir, key));
  std::lock_guard lock(mu_);
  key_ = key;
  return out;
}

ErrorOr<json::Value> webUI::lines() {
  GatewayCall call;
  auto ids = engine_.gateway->Models(call.ctx, env_.base, currentKey(), call.client);
  if (!ids) {
    if (Is(ids.error(), ErrNoTokens())) return json::Object{{"noTokens", true}};
    return Fail(ids.error());
  }
  return linesObject(LinesFromModelIDs(*ids));
}

ErrorOr<json::Value> webUI::usage() {
  GatewayCall call;
  auto report = engine_.gateway->Usage(call.ctx, call.client, env_.site, currentKey());
  // A site without the report is no failure: the page shows that it comes later.
  if (!report && Is(report.error(), ErrUsageUnavailable()))
    return json::Object{{"unavailable", true}};
  return report;
}

Options webUI::options(const Target* target) {
  return engine_.targets->options(runEnv(env_), target);
}

Status webUI::run(const std::string& op, const std::string& id, bool withCLI,
                  const std::string& to) {
  const Target* target = engine_.targets->find(id);
  // A restart that would do nothing must not end as one that worked.
  if (op == "restart" && !(target && target->restart)) return Fail(UserError(kNoRestartText));
  Context ctx;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (busy_) return Fail(UserError(kBusyText));
    busy_ = true;
    running_ = json::Object{{"op", op}, {"id", id}, {"to", to}};
    ctx = Context().withCancel();
    cancel_ = [ctx] { ctx.cancel(); };
    key = key_;
  }
  Options opts = options(target);
  opts.Key = key;
  opts.WithCLI = withCLI;
  opts.Confirm = [this, ctx](const std::string& question) { return ask(ctx, question); };
  tasks_.spawn(
      [this, op, target, id, to, ctx, opts = std::move(opts)](std::stop_token stop) mutable {
        // Closing the window stops the task, and with it the run.
        std::stop_callback onStop(stop, [ctx] { ctx.cancel(); });
        worker(op, target, id, to, std::move(ctx), std::move(opts));
      });
  return {};
}

void webUI::worker(const std::string& op, const Target* target, const std::string& id,
                   const std::string& to, Context ctx, Options opts) {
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
  const Targets& targets = *engine_.targets;

  // Pairs of op and target that have nothing to do end as a success; `run` refuses restarts
  // that would do nothing.
  if (op == "configure" && target) {
    take(target->configure(ctx, reporter, opts));
  } else if (op == "restore" && target) {
    err = target->restore(reporter, opts).err;
  } else if (op == "switch") {
    take(targets.switchCodex(ctx, reporter, opts, to == "key"));
  } else if (op == "reset") {
    status(targets.resetCodex(ctx, reporter, opts));
  } else if (op == "restart" && target && target->restart) {
    status(target->restart(ctx, reporter, opts));
  }

  json::Object done{{"type", "done"}, {"op", op}, {"id", id}, {"ok", !err}};
  if (err)
    done.merge(failure(
        *err, Is(*err, ErrCancelled()) ? std::optional<std::string>("Отменено") : std::nullopt));
  if (result) {
    done.emplace("running", result->Running);
    // The page offers a restart only when the host's restart reaches the open program.
    done.emplace("canRestart", target && target->canRestart(*result));
    json::Object replies;
    for (const auto& [model, reply] : result->Replies) replies.emplace(model, reply);
    done.emplace("replies", std::move(replies));
  }
  emit_("__ev", {std::move(done)});
}

bool webUI::ask(const Context& ctx, const std::string& text) {
  auto slot = std::make_shared<Slot>();
  slot->text = text;
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++askSeq_;
    answers_[id] = slot;
  }
  emit_("__ev", {json::Object{{"type", "ask"}, {"id", id}, {"text", text}}});
  // A cancelled run or a closed window answers no.
  auto woken = ctx.onCancel([slot] {
    {
      std::lock_guard lock(slot->mu);
      if (!slot->value) slot->value = false;
    }
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->value.has_value(); });
  bool yes = *slot->value;
  lock.unlock();
  std::lock_guard forget(mu_);
  answers_.erase(id);
  return yes;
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
  const Target* target = engine_.targets->find(id);
  if (!target) return kNotInstalledText;
  Options opts = options(target);
  auto found = target->find(opts);
  if (!found) return kNotInstalledText;
  if (auto st = target->launch(opts, *found); !st) return st.error().text();
  return {};
}

json::Value webUI::programs() {
  json::Array rows;
  for (const Target& t : engine_.targets->rows) {
    Options opts = options(&t);
    bool installed = t.find(opts).has_value();
    json::Object r{
        {"group", t.group},
        {"id", t.id},
        {"title", t.title},
        {"sub", t.sub},
        {"needs", t.needs},
        {"installed", installed},
        {"connected", t.connected(opts)},
        {"canRestore", originalDir(env_.stateDir, t.backup).has_value()},
        {"opens", installed ? json::Value(json::Array{json::Value(t.id)}) : json::Value()}};
    // What the page shows of the row beyond the list's fields, when the row says it.
    for (auto [name, text] :
         {std::pair{"icon", &t.icon}, std::pair{"openLabel", &t.openLabel},
          std::pair{"switchNote", &t.switchNote}, std::pair{"absent", &t.absentHere},
          std::pair{"installCommand", &t.installCommand}})
      if (!text->empty()) r.emplace(name, *text);
    if (t.channel) {
      ChannelState c = t.channel(opts);
      r.emplace("channel", c.channel);
      r.emplace("hasKey", c.hasKey);
      r.emplace("subOK", c.subOK);
      r.emplace("canReset", c.canReset);
    }
    rows.emplace_back(std::move(r));
  }
  return rows;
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
      .launchDir = env.stateDir,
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

  auto u = std::make_shared<webUI>(
      env, key, DefaultWebEngine([emit](bool dark) { emit("__titleBar", {dark}); }), emit);
  u->setTerminate([outlet] {
    std::lock_guard lock(outlet->mu);
    if (outlet->view) outlet->view->terminate();
  });
  u->theme("", true);
  // The update check and the reserve copy can wait until the window's first screen is up.
  w->whenSettled([u] { u->startTasks(); });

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

  // The page's start-up snapshot comes with the page.
  w->preload("app_init");

  auto html = BuiltinFile("ui/index.html");
  auto fonts = BuiltinFile("ui/fonts/fonts.json");
  WebPage page = pageHTML(html ? *html : "", fonts ? *fonts : "", BuiltinFile);
  for (const auto& [address, data] : page.fonts)
    w->addFile(address, "font/woff2", std::string(data));
  w->setHTML(std::move(page.html));
  w->run();

  {
    std::lock_guard lock(outlet->mu);
    outlet->view = nullptr;
  }
  // The view's bindings hold the last references: the window's tasks are joined here.
  w.reset();
  u.reset();
  return true;
}

}  // namespace trovane
