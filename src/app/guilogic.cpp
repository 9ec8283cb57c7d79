/*
 * Decides what the classic window shows and does, and runs configure, restore and restart work on
 * worker threads. Calls from the window go through command() to a start method, which sets the
 * window busy and spawns a worker. The worker touches no control itself: its guiReporter posts
 * events to a queue under a mutex and wakes the window, whose thread takes them out in drain() and
 * applies them in handle(). A RunEnded event leads to finish(), which ends the busy state and may
 * go on to offerRestart(). Questions travel the other way round: ask() blocks the worker until
 * answer() has shown the box.
 */
#include "app/guilogic.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "setup/api.h"
#include "setup/backup.h"
#include "setup/endpoints.h"
#include "tools/table.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;
namespace id = guiControl;

constexpr double kMB = 1048576;

// The window's buttons in their places, as the window lays them out.
constexpr int kPicks[] = {id::PickOC, id::PickCX, id::PickGPT, id::PickCC, id::PickCD};
// The index is the row's opener place in the table, so the order here must match the table's
// places.
constexpr int kOpens[] = {id::OpenOC,  id::OpenOCCLI, id::OpenCodex,
                          id::OpenGPT, id::OpenCC,    id::OpenCD};

// The paste, configure and restore buttons and the open buttons: what Enter may press.
bool isPushButton(int control) {
  if (control == id::Paste || control == id::Configure || control == id::Restore) return true;
  // The range covers the ids openControl() makes up, such as 306 for place 6. Radio buttons (200
  // up) are left out, so Enter on one configures.
  return std::ranges::find(kOpens, control) != std::end(kOpens) || (control > 300 && control < 400);
}

}  // namespace

windowPlace placeWindow(int dpi, int clientWidth, int clientHeight, int frameWidth, int frameHeight,
                        int workX, int workY, int workWidth, int workHeight) {
  // Adding half of 96 rounds to the nearest pixel: 101 at 144 DPI is 151.5 and becomes 152.
  auto scale = [dpi](int v) { return (v * dpi + 48) / 96; };
  windowPlace p;
  p.width = scale(clientWidth) + frameWidth;
  p.height = scale(clientHeight) + frameHeight;
  if (p.height > workHeight) {
    int over = p.height - workHeight;
    // The division truncates and can come out a pixel short. With a height of 600 at 144 DPI, no
    // frame and 800 pixels of work area, `over` is 100 and the first cut 66, which still gives
    // 801; the loop raises it to 67, which gives 800. The cut stops at 110, so a very small work
    // area can still be exceeded.
    p.logCut = std::min(over * 96 / dpi, kLogHeight - kLogMin);
    // Scaling rounds: the least cut that fits is found at the scaled size.
    while (p.logCut < kLogHeight - kLogMin &&
           scale(clientHeight - p.logCut) + frameHeight > workHeight)
      ++p.logCut;
    p.height = scale(clientHeight - p.logCut) + frameHeight;
  }
  // The max pins a window larger than the work area to its left or top edge instead of pushing it
  // off the screen.
  p.x = workX + std::max(0, (workWidth - p.width) / 2);
  p.y = workY + std::max(0, (workHeight - p.height) / 2);
  return p;
}

// Buttons past the named ones take ids of their own: 200 and 300 up.
int pickControl(int place) {
  if (place < 0) return 0;
  return place < static_cast<int>(std::size(kPicks)) ? kPicks[place] : 200 + place;
}

int openControl(int place) {
  if (place < 0) return 0;
  return place < static_cast<int>(std::size(kOpens)) ? kOpens[place] : 300 + place;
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

gui::gui(guiDeps deps, guiView& view) : deps_(std::move(deps)), view_(view) {
  // With an empty table the target stays null, and start() and the run methods dereference it.
  if (auto first = choices(); !first.empty()) target_ = first.front();
}

gui::~gui() {
  workers_.join();  // stops every worker, and so cancels a run or restart still going
}

// `cancel_` is empty between runs. `restartCtx_` is made once per gui and not renewed, so a
// restart begun after this call would start out cancelled.
void gui::stop() {
  if (cancel_) cancel_();
  restartCtx_.cancel();
}

// Differs from busy(): a restart runs on a worker after the busy state has ended, and counts here.
bool gui::working() {
  return !workers_.idle();
}

const Target* gui::row(const std::string& id) const {
  return deps_.targets ? deps_.targets->find(id) : nullptr;
}

std::vector<const Target*> gui::choices() const {
  return deps_.targets ? deps_.targets->choices() : std::vector<const Target*>{};
}

// Unlike row() and choices(), this needs a table to be present.
Options gui::options(const Target& row) const {
  return deps_.targets->options(runEnv(deps_.env), &row);
}

bool gui::canRestore() const {
  return target_ && deps_.canRestore && deps_.canRestore(deps_.env.stateDir, target_->backup);
}

void gui::start(const std::string& app, bool withCLI) {
  refreshOpeners();
  if (withCLI) view_.check(id::CLI, true);
  // The table reads the command line's value; a row that is not a choice means the first one.
  const Target* wanted = &deps_.targets->forApp(app);
  // A row that is no choice has a negative place and no radio button, so the constructor's first
  // choice stands in.
  selectTarget(wanted->choice >= 0 ? *wanted : *target_);
}

void gui::status(const std::string& text, uint32_t color) {
  view_.setStatus(text, color);
}

void gui::log(const std::string& mark, const std::string& text) {
  view_.logLine(mark + " " + text);
}

// The target must be a row of the table itself, not a copy: its address is kept in `target_` and
// compared below to check the right radio button.
void gui::selectTarget(const Target& target) {
  target_ = &target;
  for (const Target* t : choices()) view_.check(pickControl(t->choice), t == &target);
  view_.setText(id::Headline, "Подключение " + target.name + " к trovane");
  view_.setText(id::Configure, "Настроить " + target.name);
  view_.show(id::CLI, !target.terminalRow.empty());
  view_.clearLog();
  view_.setBarState(kBarNormal);
  view_.setBar(0);
  status(target.intro, kStatusDefault);
  view_.enable(id::Restore, canRestore());
}

// A button is enabled only while its program can be found. finish() calls this again because a run
// may have installed something, even one that failed.
void gui::refreshOpeners() {
  if (!deps_.targets) return;
  for (const Target* r : deps_.targets->openers())
    view_.enable(openControl(r->opener), r->find && r->find(options(*r)).has_value());
}

void gui::launch(const Target& r) {
  if (!r.find || !r.launch) return;
  Options opts = options(r);
  // Looked up again at the click, since the program may have gone since its button was enabled;
  // then nothing happens.
  auto found = r.find(opts);
  if (!found) return;
  if (auto st = r.launch(opts, *found); !st)
    view_.messageBox("Не удалось запустить программу: " + st.error().text(), kErrorFlags);
}

// Disabling the radio buttons keeps `target_` on the run's own target until finish() reads it. The
// open buttons stay usable. Restore is worked out afresh when the run ends, as the backup may have
// changed by then.
void gui::setBusy(bool busy) {
  busy_ = busy;
  for (int c : {id::Configure, id::Key, id::Paste, id::CLI}) view_.enable(c, !busy);
  for (const Target* t : choices()) view_.enable(pickControl(t->choice), !busy);
  view_.enable(id::Restore, !busy && canRestore());
}

void gui::command(int control) {
  switch (control) {
    case id::Enter: {
      // The dialog manager sends Enter as id 1 in a window that is no dialog: Enter on a button
      // does what that button says, elsewhere (the key field) it configures.
      int focused = view_.focusedControl();
      if (focused != id::Enter && isPushButton(focused)) return command(focused);
      startConfigure();
      return;
    }
    case id::Configure:
      startConfigure();
      return;
    case id::Paste:
      view_.pasteKey();
      // With the focus here, the next Enter configures with the pasted key.
      view_.focus(id::Configure);
      return;
    case id::Restore:
      startRestore();
      return;
  }
  for (const Target* t : choices())
    if (pickControl(t->choice) == control) return selectTarget(*t);
  if (deps_.targets)
    for (const Target* r : deps_.targets->openers())
      if (openControl(r->opener) == control) return launch(*r);
}

bool gui::close() {
  if (!busy_) return true;
  if (view_.messageBox("Настройка ещё идёт. Прервать и закрыть?", kAskWarnFlags) != kAnswerYes)
    return false;
  // The run may have ended while the box was open, and finish() clears `cancel_`, hence the test.
  if (cancel_) cancel_();
  return true;
}

// The caller must go on to spawn a worker that posts RunEnded, because only finish() takes the
// busy state back.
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
  // Enter in the window gets here even while the Configure button is disabled.
  if (busy_) return;
  auto key = CleanKey(view_.text(id::Key));
  if (!key) {
    status("✗ " + capitalizeFirst(key.error().text()), kStatusError);
    view_.focus(id::Key);
    return;
  }
  view_.setText(id::Key, *key);
  const Target* r = target_;
  if (!r->configure) {
    status("✗ Эту программу здесь настроить нельзя", kStatusError);
    return;
  }
  // Comes after every check that can refuse, so a refusal leaves no busy state behind.
  Context ctx = begin();
  status("Настраиваю…", kStatusDefault);
  // The controls are read here on the window's thread; the worker gets its own copy of the
  // options.
  Options opts = options(*r);
  opts.Key = *key;
  opts.WithCLI = view_.checked(id::CLI);
  opts.Confirm = [this](const std::string& question) { return ask(question); };
  workers_.spawn([this, run = r->configure, ctx, opts = std::move(opts)](std::stop_token stop) {
    // Ties the worker's stop request to the run's context, so joining the workers also cancels the
    // run.
    std::stop_callback onStop(stop, [ctx] { ctx.cancel(); });
    guiReporter reporter(*this);
    ConfigureOutcome out = run(ctx, reporter, opts);
    // Posted last, so the queue delivers it after everything the run reported. A failed run may
    // carry a result too, which finish() uses.
    guiEvent ended{.kind = eventKind::RunEnded, .err = std::move(out.err)};
    if (out.result) ended.result = std::make_shared<const Result>(std::move(*out.result));
    post(std::move(ended));
  });
}

void gui::startRestore() {
  if (busy_) return;
  const Target* r = target_;
  if (!r->restore) return;
  const std::string& title = target_->name;
  if (view_.messageBox("Вернуть настройки " + title +
                           " такими, какими они были до подключения trovane?\n\nСам " + title +
                           " останется установлен.",
                       kAskFlags) != kAnswerYes)
    return;
  // Cancelling therefore has no effect on a restore: a window closed meanwhile waits for it in the
  // destructor.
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
  // Woken after the lock is released, so the window's thread can take the queue at once. A wake-up
  // that finds the queue already emptied does nothing.
  view_.wake();
}

bool gui::ask(const std::string& question) {
  // Held until the answer is back, so a second worker cannot overwrite `question_`. `mu_` must be
  // free by then: answer() locks it on the window's thread while this worker waits, and holding it
  // would deadlock.
  std::lock_guard one(askMu_);
  {
    std::lock_guard lock(mu_);
    question_ = question;
  }
  return view_.sendQuestion() == kAnswerYes;
}

int gui::answer() {
  // Brings the log and status up to date with what the run reported before it asked.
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
    // Events are handled outside the lock, because handling one can open a message box and workers
    // must be able to post meanwhile. What they post goes into the fresh queue for a later drain.
    events.swap(queue_);
  }
  for (const guiEvent& e : events) handle(e);
}

void gui::handle(const guiEvent& e) {
  switch (e.kind) {
    case eventKind::Step:
      ++steps_;
      // Eight steps reach 880 and the ninth stops at 900, so the bar fills only when finish() sets
      // 1000.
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

  // The sign of `total` chooses the meaning of `done`: zero makes it a byte counter, a positive
  // total makes it bytes out of that total, and a negative one makes it a ready percentage.
  if (e.total == 0) {
    // A machine-wide counter: shown only while no percentage has come for 3 seconds.
    netMB_ = static_cast<double>(e.done) / kMB;
    if (deps_.now() - pctAt_ <= 3s) return;
    constexpr std::string_view dot = " · ";
    std::string_view label = e.text;
    // The amount goes in before the first separator: "A · B" with 13107200 bytes reads "A: скачано
    // 12.5 МБ · B".
    size_t sep = label.find(dot);
    std::string head(label.substr(0, sep));
    std::string tail =
        sep == std::string_view::npos ? "" : std::string(label.substr(sep + dot.size()));
    status(fmt::format("{}: скачано {:.1f} МБ{}", head, netMB_, tail.empty() ? "" : " · " + tail),
           kStatusDefault);
    return;
  }
  pctAt_ = deps_.now();
  // 50 MB of 200 MB gives 25 and puts the bar at 325; a total of -1 with `done` 40 gives 40 and
  // 400. The clamp keeps the bar between 200 and 700 when the counts overshoot.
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
  // Done before any return, so a cancelled or failed run also gives the controls back.
  setBusy(false);
  cancel_ = nullptr;
  // A run cancelled by closing the window has nothing more to say.
  if (e.err && e.err->same(ErrCancelled())) return;
  const Target* r = target_;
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
    status("✓ Готово: настройки " + target_->name + " возвращены как было.", kStatusSuccess);
    return;
  }
  // Must be set before offerRestart(), which asks the target whether a restart reaches this
  // installation.
  if (e.result) app_ = e.result->App;
  refreshOpeners();
  status(target_->ready, kStatusSuccess);
  // A configure that ended with the terminal form focuses that form's open button.
  const Target* terminal = row(target_->terminalRow);
  bool reached = e.result && target_->restarts && target_->restarts(e.result->App);
  view_.focus(openControl(terminal && !reached ? terminal->opener : target_->opener));
  if (e.result && e.result->Running) offerRestart(*r);
}

// Leaves the user to restart by hand when the target has no restart, when the restart cannot reach
// the installation, or when the answer is no; otherwise a worker does it.
void gui::offerRestart(const Target& r) {
  if (!r.restartTexts || !r.restart) {
    status(
        "✓ Всё работает! Закройте открытый " + r.name + " и запустите снова, чтобы он увидел ключ.",
        kStatusSuccess);
    return;
  }
  const RestartTexts& texts = *r.restartTexts;
  status(texts.pending, kStatusSuccess);
  // The restart does not reach an installation in a terminal.
  if (!texts.terminal.empty() && r.restarts && !r.restarts(app_)) {
    log("!", texts.terminal);
    return;
  }
  if (view_.messageBox(texts.question, kAskFlags) != kAnswerYes) {
    log("!", texts.declined);
    return;
  }
  status(texts.restarting, kStatusDefault);
  // The busy state is over, so the user may pick another target meanwhile; the copied title keeps
  // the closing message on the right program. The context is `restartCtx_`, which close() does not
  // cancel but stop() and the destructor's stop request do.
  workers_.spawn([this, restart = r.restart, ctx = restartCtx_, opts = options(r),
                  title = r.name](std::stop_token stop) {
    std::stop_callback onStop(stop, [ctx] { ctx.cancel(); });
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
