#include "app/guilogic.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "setup/api.h"
#include "setup/backup.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;
namespace id = guiControl;

constexpr double kMB = 1048576;

restartTexts codexRestart(const std::string& title) {
  return {
      .pending =
          "✓ Всё работает! Осталось перезапустить " + title + ", чтобы он точно увидел ключ.",
      .question =
          "ChatGPT или Codex сейчас открыт.\n\nПерезапустить сейчас, чтобы он подхватил "
          "настройки? Приложение ChatGPT закроется и откроется само, чаты сохранятся. Codex в "
          "терминале нужно будет открыть заново.",
      .declined = "Перезапустите " + title + " сами: закройте и откройте",
      .restarting = "Перезапускаю…",
  };
}

}  // namespace

const std::vector<guiTarget>& guiTargets() {
  static const std::vector<guiTarget> targets{
      {
          .id = "opencode",
          .pick = id::PickOC,
          .open = id::OpenOC,
          .openCLI = id::OpenOCCLI,
          .title = "OpenCode",
          .intro = "Нажмите «Настроить OpenCode», программа сама установит OpenCode, если его "
                   "нет, и подключит ваш ключ.",
          .ready = "✓ Всё работает! Откройте OpenCode и пишите, модели trovane уже выбраны.",
          .cliBox = true,
          .restart =
              restartTexts{
                  .pending = "✓ Всё работает! Осталось перезапустить OpenCode, чтобы он увидел "
                             "ключ.",
                  .terminal = "OpenCode открыт в терминале, закройте его и запустите снова",
                  .question = "OpenCode сейчас открыт и не видит новые настройки.\n\nПерезапустить "
                              "его сейчас? Открытые окна OpenCode закроются и откроются заново, "
                              "чаты сохранятся.",
                  .declined = "Перезапустите OpenCode сами: закройте и откройте его",
                  .restarting = "Перезапускаю OpenCode…",
              },
      },
      {
          .id = "codex",
          .pick = id::PickCX,
          .open = id::OpenCodex,
          .title = "Codex",
          .intro = "Нажмите «Настроить Codex», программа сама установит Codex CLI, если его нет, "
                   "и подключит ваш ключ (нужны модели ChatGPT).",
          .ready = "✓ Всё работает! Откройте Codex, он уже работает через trovane.",
          .restart = codexRestart("Codex"),
      },
      {
          .id = "chatgpt",
          .pick = id::PickGPT,
          .open = id::OpenGPT,
          .title = "ChatGPT",
          .intro = "Нажмите «Настроить ChatGPT», программа сама установит приложение ChatGPT из "
                   "Microsoft Store, если его нет, и подключит ваш ключ к Codex внутри него (нужны "
                   "модели ChatGPT).",
          .ready = "✓ Всё работает! Откройте ChatGPT → Codex, он уже работает через trovane.",
          .restart = codexRestart("ChatGPT"),
      },
      {
          .id = "claude",
          .pick = id::PickCC,
          .open = id::OpenCC,
          .title = "Claude Code",
          .intro = "Нажмите «Настроить Claude Code», программа сама установит Claude Code, если "
                   "его нет, и подключит ваш ключ (нужны модели Claude).",
          .ready = "✓ Всё работает! Откройте Claude Code, модель выбирается командой /model.",
      },
      {
          .id = "claudedesktop",
          .pick = id::PickCD,
          .open = id::OpenCD,
          .title = "Claude Desktop",
          .intro = "Нажмите «Настроить Claude Desktop», программа сама установит Claude Desktop, "
                   "если его нет, включит режим разработчика и шлюз trovane (нужны модели Claude, "
                   "аккаунт claude.ai не нужен).",
          .ready = "✓ Всё работает! Claude Desktop открыт и работает через trovane (раздел Claude "
                   "Code).",
      },
  };
  return targets;
}

const std::vector<guiOpener>& guiOpeners() {
  static const std::vector<guiOpener> openers{
      {id::OpenOC, "opencode"}, {id::OpenOCCLI, "opencode-cli"}, {id::OpenCodex, "codex"},
      {id::OpenGPT, "chatgpt"}, {id::OpenCC, "claude"},          {id::OpenCD, "claudedesktop"},
  };
  return openers;
}

guiDeps DefaultGuiDeps(AppEnv env) {
  return {
      .env = std::move(env),
      .targets = DefaultTargets(),
      .canRestore =
          [](const std::string& stateDir, const std::string& backup) {
            return originalDir(stateDir, backup).has_value();
          },
  };
}

gui::gui(guiDeps deps, guiView& view)
    : deps_(std::move(deps)), view_(view), target_(&guiTargets().front()) {}

gui::~gui() {
  stop();
  workers_.join();
}

void gui::stop() {
  if (cancel_) cancel_();
  restartCtx_.cancel();
}

bool gui::working() {
  return !workers_.idle();
}

const Target* gui::row(const std::string& id) const {
  return deps_.targets ? deps_.targets->find(id) : nullptr;
}

Options gui::options(const Target& row) const {
  return deps_.targets->options(runEnv(deps_.env), &row);
}

bool gui::canRestore() const {
  const Target* r = row(target_->id);
  return r && deps_.canRestore && deps_.canRestore(deps_.env.stateDir, r->backup);
}

void gui::start(const std::string& app, bool withCLI) {
  refreshOpeners();
  if (withCLI) view_.check(id::CLI, true);
  // The table reads the command line's value; a row the window does not list means OpenCode.
  const Target* wanted = deps_.targets ? &deps_.targets->forApp(app) : nullptr;
  const guiTarget* chosen = &guiTargets().front();
  for (const guiTarget& t : guiTargets())
    if (row(t.id) == wanted) chosen = &t;
  selectTarget(*chosen);
}

void gui::status(const std::string& text, uint32_t color) {
  view_.setStatus(text, color);
}

void gui::log(const std::string& mark, const std::string& text) {
  view_.logLine(mark + " " + text);
}

void gui::selectTarget(const guiTarget& target) {
  target_ = &target;
  for (const guiTarget& t : guiTargets()) view_.check(t.pick, &t == &target);
  view_.setText(id::Headline, "Подключение " + target.title + " к trovane");
  view_.setText(id::Configure, "Настроить " + target.title);
  view_.show(id::CLI, target.cliBox);
  view_.clearLog();
  view_.setBarState(kBarNormal);
  view_.setBar(0);
  status(target.intro, kStatusDefault);
  view_.enable(id::Restore, canRestore());
}

void gui::refreshOpeners() {
  for (const guiOpener& o : guiOpeners()) {
    const Target* r = row(o.id);
    view_.enable(o.control, r && r->find && r->find(options(*r)).has_value());
  }
}

void gui::launch(const std::string& rowId) {
  const Target* r = row(rowId);
  if (!r || !r->find || !r->launch) return;
  auto found = r->find(options(*r));
  if (!found) return;
  if (auto st = r->launch(*found); !st)
    view_.messageBox("Не удалось запустить программу: " + st.error().text(), kErrorFlags);
}

void gui::setBusy(bool busy) {
  busy_ = busy;
  for (int c : {id::Configure, id::Key, id::Paste, id::CLI}) view_.enable(c, !busy);
  for (const guiTarget& t : guiTargets()) view_.enable(t.pick, !busy);
  view_.enable(id::Restore, !busy && canRestore());
}

void gui::command(int control) {
  switch (control) {
    case id::Enter:
    case id::Configure:
      startConfigure();
      return;
    case id::Paste:
      view_.pasteKey();
      view_.focus(id::Configure);
      return;
    case id::Restore:
      startRestore();
      return;
  }
  for (const guiTarget& t : guiTargets())
    if (t.pick == control) return selectTarget(t);
  for (const guiOpener& o : guiOpeners())
    if (o.control == control) return launch(o.id);
}

bool gui::close() {
  if (!busy_) return true;
  if (view_.messageBox("Настройка ещё идёт. Прервать и закрыть?", kAskWarnFlags) != kAnswerYes)
    return false;
  if (cancel_) cancel_();
  return true;
}

Context gui::begin() {
  Context ctx = Context().withCancel();
  cancel_ = [ctx] { ctx.cancel(); };
  steps_ = 0;
  netMB_ = 0;
  setBusy(true);
  view_.clearLog();
  view_.setBarState(kBarNormal);
  view_.setBar(0);
  return ctx;
}

void gui::startConfigure() {
  if (busy_) return;
  auto key = CleanKey(view_.text(id::Key));
  if (!key) {
    status("✗ " + capitalizeFirst(key.error().text()), kStatusError);
    view_.focus(id::Key);
    return;
  }
  view_.setText(id::Key, *key);
  const Target* r = row(target_->id);
  if (!r || !r->configure) {
    status("✗ Эту программу здесь настроить нельзя", kStatusError);
    return;
  }
  Context ctx = begin();
  status("Настраиваю…", kStatusDefault);
  Options opts = options(*r);
  opts.Key = *key;
  opts.WithCLI = view_.checked(id::CLI);
  opts.Confirm = [this](const std::string& question) { return ask(question); };
  workers_.spawn([this, run = r->configure, ctx, opts = std::move(opts)](std::stop_token) {
    guiReporter reporter(*this);
    ConfigureOutcome out = run(ctx, reporter, opts);
    guiEvent ended{.kind = eventKind::RunEnded, .err = std::move(out.err)};
    if (out.result) ended.result = std::make_shared<const Result>(std::move(*out.result));
    post(std::move(ended));
  });
}

void gui::startRestore() {
  if (busy_) return;
  const Target* r = row(target_->id);
  if (!r || !r->restore) return;
  const std::string& title = target_->title;
  if (view_.messageBox("Вернуть настройки " + title +
                           " такими, какими они были до подключения trovane?\n\nСам " + title +
                           " останется установлен.",
                       kAskFlags) != kAnswerYes)
    return;
  begin();  // a restore takes no context: it is a few file copies
  status("Возвращаю как было…", kStatusDefault);
  Options opts = options(*r);
  opts.Confirm = [this](const std::string& question) { return ask(question); };
  workers_.spawn([this, run = r->restore, opts = std::move(opts)](std::stop_token) {
    guiReporter reporter(*this);
    RestoreOutcome out = run(reporter, opts);
    post({.kind = eventKind::RunEnded, .restored = true, .err = std::move(out.err)});
  });
}

void gui::post(guiEvent event) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(event));
  }
  view_.wake();
}

bool gui::ask(const std::string& question) {
  std::lock_guard one(askMu_);
  {
    std::lock_guard lock(mu_);
    question_ = question;
  }
  return view_.sendQuestion() == kAnswerYes;
}

int gui::answer() {
  drain();
  std::string question;
  {
    std::lock_guard lock(mu_);
    question = question_;
  }
  return view_.messageBox(question, kAskFlags);
}

void gui::drain() {
  std::vector<guiEvent> events;
  {
    std::lock_guard lock(mu_);
    events.swap(queue_);
  }
  for (const guiEvent& e : events) handle(e);
}

void gui::handle(const guiEvent& e) {
  switch (e.kind) {
    case eventKind::Step:
      ++steps_;
      view_.setBar(std::min(110 * steps_, 900));
      status(e.text, kStatusDefault);
      log("•", e.text);
      return;
    case eventKind::OK:
      log("✓", e.text);
      return;
    case eventKind::Warn:
      log("!", e.text);
      return;
    case eventKind::Progress:
      break;
    case eventKind::RunEnded:
      finish(e);
      return;
    case eventKind::RestartEnded:
      if (e.err) {
        log("✗", e.err->text());
        status("✓ Настройка готова, но " + Short(*e.err), kStatusError);
      } else {
        log("✓", e.text + " перезапущен");
        status("✓ Всё работает! " + e.text + " перезапущен, можно писать.", kStatusSuccess);
      }
      return;
  }

  if (e.total == 0) {
    // A machine-wide counter: shown only while no percentage has come for 3 seconds.
    netMB_ = static_cast<double>(e.done) / kMB;
    if (deps_.now() - pctAt_ <= 3s) return;
    constexpr std::string_view dot = " · ";
    std::string_view label = e.text;
    size_t sep = label.find(dot);
    std::string head(label.substr(0, sep));
    std::string tail =
        sep == std::string_view::npos ? "" : std::string(label.substr(sep + dot.size()));
    status(fmt::format("{}: скачано {:.1f} МБ{}", head, netMB_, tail.empty() ? "" : " · " + tail),
           kStatusDefault);
    return;
  }
  pctAt_ = deps_.now();
  int64_t p = e.total > 0 ? e.done * 100 / e.total : e.done;
  p = std::clamp<int64_t>(p, 0, 100);
  if (e.total > 0)
    status(fmt::format("{}… {}% ({} из {} МБ)", e.text, p, e.done / 1048576, e.total / 1048576),
           kStatusDefault);
  else if (netMB_ > 0)
    status(fmt::format("{}… {}% · скачано {:.0f} МБ", e.text, p, netMB_), kStatusDefault);
  else
    status(fmt::format("{}… {}%", e.text, p), kStatusDefault);
  view_.setBar(static_cast<int>(200 + 5 * p));
}

void gui::finish(const guiEvent& e) {
  setBusy(false);
  cancel_ = nullptr;
  // A run cancelled by closing the window has nothing more to say.
  if (e.err && e.err->same(ErrCancelled())) return;
  const Target* r = row(target_->id);
  if (e.err) {
    view_.setBarState(kBarError);
    view_.setBar(1000);
    log("✗", e.err->text());
    status("✗ " + capitalizeFirst(Short(*e.err)), kStatusError);
    if (e.result && !e.result->App.Path.empty()) app_ = e.result->App;
    refreshOpeners();
    return;
  }
  view_.setBar(1000);
  if (e.restored) {
    status("✓ Готово: настройки " + target_->title + " возвращены как было.", kStatusSuccess);
    return;
  }
  if (e.result) app_ = e.result->App;
  refreshOpeners();
  status(target_->ready, kStatusSuccess);
  bool desktop = e.result && e.result->App.Kind == "desktop";
  view_.focus(target_->openCLI && !desktop ? target_->openCLI : target_->open);
  if (e.result && e.result->Running && r) offerRestart(*r);
}

void gui::offerRestart(const Target& r) {
  const guiTarget& t = *target_;
  if (!t.restart || !r.restart) {
    status("✓ Всё работает! Закройте открытый " + t.title +
               " и запустите снова, чтобы он увидел ключ.",
           kStatusSuccess);
    return;
  }
  const restartTexts& texts = *t.restart;
  status(texts.pending, kStatusSuccess);
  if (!texts.terminal.empty() && app_.Kind == "cli") {
    log("!", texts.terminal);
    return;
  }
  if (view_.messageBox(texts.question, kAskFlags) != kAnswerYes) {
    log("!", texts.declined);
    return;
  }
  status(texts.restarting, kStatusDefault);
  workers_.spawn([this, restart = r.restart, ctx = restartCtx_, opts = options(r),
                  title = t.title](std::stop_token) {
    guiReporter reporter(*this);
    Status st = restart(ctx, reporter, opts);
    post({.kind = eventKind::RestartEnded,
          .text = title,
          .err = st ? std::nullopt : std::optional<Error>(st.error())});
  });
}

void guiReporter::OK(const std::string& text) {
  g_.post({.kind = eventKind::OK, .text = text});
}
void guiReporter::Step(const std::string& text) {
  g_.post({.kind = eventKind::Step, .text = text});
}
void guiReporter::Warn(const std::string& text) {
  g_.post({.kind = eventKind::Warn, .text = text});
}
void guiReporter::Progress(int64_t done, int64_t total, const std::string& text) {
  g_.post({.kind = eventKind::Progress, .text = text, .done = done, .total = total});
}

}  // namespace trovane
