#include "app/guilogic.h"

#include "app/options.h"
#include "tools/table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>

namespace trovane {
namespace {

using namespace std::chrono_literals;
namespace id = guiControl;

constexpr int64_t MB = 1048576;
constexpr int kNo = 7;
const char* kKey = "tr_sk_0123456789abcdef0123456789abcdef";

// The controls as plain values, and a message loop of its own: `pump` handles wake-ups and
// questions on the test's thread, as the window's thread would.
class fakeView : public guiView {
 public:
  gui* g = nullptr;
  std::map<int, std::string> texts;
  std::map<int, bool> checks, enabled, shown;
  int focused = 0;
  std::string status;
  uint32_t color = 0;
  int bar = -1, barState = 0;
  std::vector<std::string> log;
  std::vector<std::string> asked;        // message box texts
  std::vector<std::string> statusAtAsk;  // the status line when each box came up
  std::deque<int> answers;               // buttons pressed; No when none is left

  // Back to a window that was never shown.
  void reset() {
    texts.clear();
    checks.clear();
    enabled.clear();
    shown.clear();
    focused = 0;
    status.clear();
    color = 0;
    bar = -1;
    barState = 0;
    log.clear();
    asked.clear();
    statusAtAsk.clear();
    answers.clear();
  }

  std::string text(int c) override { return texts[c]; }
  void setText(int c, const std::string& t) override { texts[c] = t; }
  bool checked(int c) override { return checks[c]; }
  void check(int c, bool on) override { checks[c] = on; }
  void enable(int c, bool on) override { enabled[c] = on; }
  void show(int c, bool on) override { shown[c] = on; }
  void focus(int c) override { focused = c; }
  int focusedControl() override { return focused; }
  void pasteKey() override { texts[id::Key] = "  вставлено  "; }
  void setStatus(const std::string& t, uint32_t c) override {
    status = t;
    color = c;
  }
  void setBar(int p) override { bar = p; }
  void setBarState(int s) override { barState = s; }
  void clearLog() override { log.clear(); }
  void logLine(const std::string& line) override { log.push_back(line); }
  int messageBox(const std::string& t, unsigned flags) override {
    asked.push_back(t);
    statusAtAsk.push_back(status);
    if (flags == kErrorFlags) return 1;
    if (answers.empty()) return kNo;
    int a = answers.front();
    answers.pop_front();
    return a;
  }

  void wake() override {
    std::lock_guard lock(mu_);
    ++wakes_;
    cv_.notify_all();
  }
  int sendQuestion() override {
    // Shared: the answering thread may still be inside set_value when this one wakes.
    auto reply = std::make_shared<std::promise<int>>();
    auto answered = reply->get_future();
    {
      std::lock_guard lock(mu_);
      sent_.push_back(reply);
      cv_.notify_all();
    }
    return answered.get();
  }

  // Runs the loop until `done` holds; false after 10 seconds without it.
  bool pump(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return wakes_ > 0 || !sent_.empty(); }))
        return false;
      if (!sent_.empty()) {
        std::shared_ptr<std::promise<int>> reply = sent_.front();
        sent_.pop_front();
        lock.unlock();
        reply->set_value(g->answer());
      } else {
        wakes_ = 0;
        lock.unlock();
        g->drain();
      }
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  std::deque<std::shared_ptr<std::promise<int>>> sent_;
};

class GuiTest : public ::testing::Test {
 protected:
  // What the rows' functions do; tests replace them before `make`.
  std::function<ConfigureOutcome(const std::string& row, const Context&, Reporter&, const Options&)>
      configure = [](const std::string&, const Context&, Reporter& r, const Options&) {
        r.Step("Проверяю ключ на сервере…");
        return ConfigureOutcome{.result =
                                    Result{.App = {InstallKind("desktop"), "C:\\OpenCode.exe"}}};
      };
  std::function<Status(const std::string& row)> restart = [this](const std::string& row) {
    restarted.push_back(row);
    return Status();
  };
  std::map<std::string, bool> installed;
  std::map<std::string, bool> backups;  // backup name -> has a first backup
  std::vector<std::string> restarted, launched, restored;
  std::atomic<int> runs = 0;
  Context::Clock::time_point now = Context::Clock::time_point() + 1h;

  fakeView view;
  std::unique_ptr<gui> g;

  void make(const std::string& app = "", bool withCLI = false) {
    auto table = std::make_shared<Targets>();
    struct Row {
      const char* id;
      const char* backup;
      bool canRestart;
    };
    for (Row r : {Row{"opencode", "opencode", true}, Row{"opencode-cli", "opencode", true},
                  Row{"claudedesktop", "claudedesktop", true}, Row{"claude", "claude", false},
                  Row{"chatgpt", "codex", true}, Row{"codex", "codex", true}}) {
      // The program's own row with its texts and places; what it does is the test's.
      Target t = *DefaultTargets()->find(r.id);
      EXPECT_EQ(t.backup, r.backup);
      t.equip = nullptr;
      t.restart = nullptr;
      std::string rowId = r.id;
      t.configure = [this, rowId](const Context& ctx, Reporter& rep, Options opts) {
        ++runs;
        EXPECT_EQ(opts.Key, kKey);
        return configure(rowId, ctx, rep, opts);
      };
      t.restore = [this, rowId](Reporter& rep, Options) {
        restored.push_back(rowId);
        rep.OK("Восстановлен файл");
        return RestoreOutcome{};
      };
      if (r.canRestart)
        t.restart = [this, rowId](const Context&, Reporter&, const Options&) {
          return restart(rowId);
        };
      t.find = [this, rowId](const Options&) -> std::optional<Installation> {
        if (!installed[rowId]) return std::nullopt;
        return Installation{InstallKind(rowId), "C:\\" + rowId + ".exe"};
      };
      t.launch = [this](const Options&, const Installation& app) -> Status {
        launched.push_back(app.Path);
        if (app.Kind == InstallKind("codex")) return Fail(Error("файл не найден"));
        return {};
      };
      table->rows.push_back(std::move(t));
    }
    guiDeps deps{.env = {.home = "/home/u", .stateDir = "/state"},
                 .targets = table,
                 .canRestore =
                     [this](const std::string& stateDir, const std::string& backup) {
                       EXPECT_EQ(stateDir, "/state");
                       return backups[backup];
                     },
                 .now = [this] { return now; }};
    g.reset();
    g = std::make_unique<gui>(std::move(deps), view);
    view.g = g.get();
    g->start(app, withCLI);
  }

  void post(eventKind kind, std::string text = "", int64_t done = 0, int64_t total = 0) {
    g->post({.kind = kind, .text = std::move(text), .done = done, .total = total});
    g->drain();
  }

  // Types the key, presses the configure button and waits for the run to end.
  void configureAndWait() {
    view.texts[id::Key] = kKey;
    g->command(id::Configure);
    ASSERT_TRUE(g->busy());
    ASSERT_TRUE(view.pump([&] { return !g->busy(); }));
  }
};

TEST_F(GuiTest, BarFollowsStepsPercentagesAndTheEnd) {
  make();
  for (int i = 1; i <= 8; ++i) post(eventKind::Step, "Шаг " + std::to_string(i));
  EXPECT_EQ(view.bar, 880);
  EXPECT_EQ(view.status, "Шаг 8");
  EXPECT_EQ(view.log.back(), "• Шаг 8");
  post(eventKind::Step, "Шаг 9");
  EXPECT_EQ(view.bar, 900);
  post(eventKind::Step, "Шаг 10");
  EXPECT_EQ(view.bar, 900);

  post(eventKind::Progress, "Скачиваю OpenCode", 40 * MB, 100 * MB);
  EXPECT_EQ(view.bar, 400);
  EXPECT_EQ(view.status, "Скачиваю OpenCode… 40% (40 из 100 МБ)");
  post(eventKind::Progress, "Устанавливаю", 40, -100);
  EXPECT_EQ(view.bar, 400);
  EXPECT_EQ(view.status, "Устанавливаю… 40%");

  post(eventKind::OK, "Готово");
  post(eventKind::Warn, "Осторожно");
  EXPECT_EQ(view.log.back(), "! Осторожно");
  EXPECT_EQ(view.log[view.log.size() - 2], "✓ Готово");

  g->post(
      {.kind = eventKind::RunEnded,
       .result = std::make_shared<Result>(Result{.App = {InstallKind("desktop"), "C:\\o.exe"}})});
  g->drain();
  EXPECT_EQ(view.bar, 1000);
  EXPECT_EQ(view.color, kStatusSuccess);
}

TEST_F(GuiTest, CounterWithinThreeSecondsOfAPercentageOnlyCounts) {
  make();
  post(eventKind::Progress, "Устанавливаю", 50, -100);
  ASSERT_EQ(view.status, "Устанавливаю… 50%");
  now += 1s;
  post(eventKind::Progress, "Скачивается · 2,0 МБ/с", 5 * MB, 0);
  EXPECT_EQ(view.status, "Устанавливаю… 50%");
  EXPECT_EQ(view.bar, 450);
  // The amount counted in between shows with the next percentage.
  post(eventKind::Progress, "Устанавливаю", 60, -100);
  EXPECT_EQ(view.status, "Устанавливаю… 60% · скачано 5 МБ");

  now += 3s;  // exactly 3 seconds still counts as recent
  post(eventKind::Progress, "Скачивается · 2,0 МБ/с", 6 * MB, 0);
  EXPECT_EQ(view.status, "Устанавливаю… 60% · скачано 5 МБ");
  now += 1ms;
  post(eventKind::Progress, "Скачивается · 2,0 МБ/с", 6 * MB + MB / 2, 0);
  EXPECT_EQ(view.status, "Скачивается: скачано 6.5 МБ · 2,0 МБ/с");
  post(eventKind::Progress, "Скачивается", 7 * MB, 0);
  EXPECT_EQ(view.status, "Скачивается: скачано 7.0 МБ");
  EXPECT_EQ(view.bar, 500);
}

TEST_F(GuiTest, ConfigureShowsTheRunAndAsksAfterEarlierEvents) {
  configure = [](const std::string& row, const Context&, Reporter& r, const Options& opts) {
    EXPECT_EQ(row, "opencode");
    EXPECT_TRUE(opts.WithCLI);
    EXPECT_TRUE(opts.HTTP);
    r.Step("Ищу OpenCode на компьютере…");
    r.OK("OpenCode уже установлен");
    bool yes = opts.confirm("Закрыть OpenCode?");
    r.OK(yes ? "закрыт" : "оставлен");
    return ConfigureOutcome{.result = Result{.App = {InstallKind("cli"), "C:\\opencode.exe"}}};
  };
  installed["opencode-cli"] = true;
  make("", true);
  EXPECT_TRUE(view.enabled[id::OpenOCCLI]);
  EXPECT_FALSE(view.enabled[id::OpenOC]);
  view.answers = {kAnswerYes};
  view.texts[id::Key] = std::string("  ") + kKey + "\n";
  g->command(id::Enter);
  EXPECT_EQ(view.texts[id::Key], kKey);
  EXPECT_EQ(view.status, "Настраиваю…");
  EXPECT_FALSE(view.enabled[id::Configure]);
  EXPECT_FALSE(view.enabled[id::PickCD]);
  ASSERT_TRUE(view.pump([&] { return !g->busy(); }));

  ASSERT_EQ(view.asked, std::vector<std::string>{"Закрыть OpenCode?"});
  EXPECT_EQ(view.statusAtAsk[0], "Ищу OpenCode на компьютере…");
  EXPECT_EQ(view.log, (std::vector<std::string>{"• Ищу OpenCode на компьютере…",
                                                "✓ OpenCode уже установлен", "✓ закрыт"}));
  EXPECT_EQ(view.status, "✓ Всё работает! Откройте OpenCode и пишите, модели trovane уже выбраны.");
  EXPECT_EQ(view.color, kStatusSuccess);
  EXPECT_EQ(view.bar, 1000);
  EXPECT_EQ(view.barState, kBarNormal);
  EXPECT_EQ(view.focused, id::OpenOCCLI);  // the installation is the terminal one
  EXPECT_TRUE(view.enabled[id::Configure]);
  EXPECT_TRUE(view.enabled[id::Key]);
  EXPECT_FALSE(view.enabled[id::Restore]);  // no first backup

  // Enter now presses the focused open button, not a second configure; from the key field it
  // configures again.
  g->command(id::Enter);
  EXPECT_EQ(launched, std::vector<std::string>{"C:\\opencode-cli.exe"});
  EXPECT_EQ(runs, 1);
  view.focused = id::Key;
  g->command(id::Enter);
  ASSERT_TRUE(view.pump([&] { return !g->busy(); }));
  EXPECT_EQ(runs, 2);
}

TEST(GuiPlace, TheWindowStaysOnTheWorkAreaTheLogGivingWayFirst) {
  struct Case {
    int dpi, workY, workHeight;
    windowPlace want;
  };
  // A client area of 560 x 630 at 96 DPI, a frame of 6 x 31 pixels at 96 DPI, scaled.
  for (const Case& c : {
           // Room enough: centred, the log whole.
           Case{96, 0, 1040, {.x = 400, .y = 189, .width = 566, .height = 661}},
           // 120 DPI on 1366 x 768 less a 40-pixel taskbar: 825 pixels fit in 728 once the log
           // gives up 78 pixels at 96 DPI.
           Case{120, 0, 728, {.x = 329, .y = 0, .width = 708, .height = 728, .logCut = 78}},
           // A work area below a taskbar at the top starts there.
           Case{120, 40, 728, {.x = 329, .y = 40, .width = 708, .height = 728, .logCut = 78}},
           // Too short even so: the log keeps its least height, the title bar stays at the top.
           Case{144, 0, 700, {.x = 258, .y = 0, .width = 849, .height = 826, .logCut = 110}},
       }) {
    int frameW = c.dpi == 96    ? 6
                 : c.dpi == 120 ? 8
                                : 9,
        frameH = c.dpi == 96    ? 31
                 : c.dpi == 120 ? 38
                                : 46;
    windowPlace p = placeWindow(c.dpi, 560, 630, frameW, frameH, 0, c.workY, 1366, c.workHeight);
    EXPECT_EQ(std::tuple(p.x, p.y, p.width, p.height, p.logCut),
              std::tuple(c.want.x, c.want.y, c.want.width, c.want.height, c.want.logCut))
        << c.dpi << " DPI, work area " << c.workHeight;
  }
}

TEST_F(GuiTest, SecondConfigureWhileBusyDoesNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  configure = [released](const std::string&, const Context&, Reporter&, const Options&) {
    released.wait();
    return ConfigureOutcome{.result = Result{.App = {InstallKind("desktop"), "C:\\o.exe"}}};
  };
  make();
  view.texts[id::Key] = kKey;
  g->command(id::Configure);
  view.texts[id::Key] = "другой текст";
  g->command(id::Configure);
  g->command(id::Enter);
  g->command(id::Restore);
  EXPECT_EQ(view.status, "Настраиваю…");
  EXPECT_TRUE(view.asked.empty());
  release.set_value();
  ASSERT_TRUE(view.pump([&] { return !g->busy(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(view.color, kStatusSuccess);
}

TEST_F(GuiTest, RunningProgramAtTheEnd) {
  struct Case {
    const char* name;
    int pick;
    Installation app;
    std::deque<int> answers;
    std::string status;
    uint32_t color;
    std::vector<std::string> asked, restarted;
    std::string lastLog;
  } cases[] = {
      {"Claude Code: only the closing hint",
       id::PickCC,
       {InstallKind("claude"), "C:\\claude.exe"},
       {kAnswerYes},
       "✓ Всё работает! Закройте открытый Claude Code и запустите снова, чтобы он увидел ключ.",
       kStatusSuccess,
       {},
       {},
       "• шаг"},
      {"OpenCode restarted",
       id::PickOC,
       {InstallKind("desktop"), "C:\\o.exe"},
       {kAnswerYes},
       "✓ Всё работает! OpenCode перезапущен, можно писать.",
       kStatusSuccess,
       {"OpenCode сейчас открыт и не видит новые настройки.\n\nПерезапустить его сейчас? "
        "Открытые окна OpenCode закроются и откроются заново, чаты сохранятся."},
       {"opencode"},
       "✓ OpenCode перезапущен"},
      {"OpenCode declined",
       id::PickOC,
       {InstallKind("desktop"), "C:\\o.exe"},
       {kNo},
       "✓ Всё работает! Осталось перезапустить OpenCode, чтобы он увидел ключ.",
       kStatusSuccess,
       {"OpenCode сейчас открыт и не видит новые настройки.\n\nПерезапустить его сейчас? "
        "Открытые окна OpenCode закроются и откроются заново, чаты сохранятся."},
       {},
       "! Перезапустите OpenCode сами: закройте и откройте его"},
      {"OpenCode in a terminal",
       id::PickOC,
       {InstallKind("cli"), "C:\\opencode.exe"},
       {kAnswerYes},
       "✓ Всё работает! Осталось перезапустить OpenCode, чтобы он увидел ключ.",
       kStatusSuccess,
       {},
       {},
       "! OpenCode открыт в терминале, закройте его и запустите снова"},
      {"ChatGPT restarted through Codex's restart",
       id::PickGPT,
       {InstallKind("chatgpt"), "C:\\chatgpt.exe"},
       {kAnswerYes},
       "✓ Всё работает! ChatGPT перезапущен, можно писать.",
       kStatusSuccess,
       {"ChatGPT или Codex сейчас открыт.\n\nПерезапустить сейчас, чтобы он подхватил "
        "настройки? Приложение ChatGPT закроется и откроется само, чаты сохранятся. Codex в "
        "терминале нужно будет открыть заново."},
       {"chatgpt"},
       "✓ ChatGPT перезапущен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restarted.clear();
    view.reset();
    Installation app = c.app;
    configure = [app](const std::string&, const Context&, Reporter& r, const Options&) {
      r.Step("шаг");
      return ConfigureOutcome{.result = Result{.App = app, .Running = true}};
    };
    make();
    g->command(c.pick);
    view.answers = c.answers;
    configureAndWait();
    // A restart runs after the run has ended; wait for its report when one was started.
    if (!c.restarted.empty()) {
      ASSERT_TRUE(view.pump([&] { return view.status.find("перезапущен") != std::string::npos; }));
    }
    EXPECT_EQ(view.status, c.status);
    EXPECT_EQ(view.color, c.color);
    EXPECT_EQ(view.asked, c.asked);
    EXPECT_EQ(restarted, c.restarted);
    EXPECT_EQ(view.log.back(), c.lastLog);
  }
}

TEST_F(GuiTest, FailedRestartKeepsTheConfigure) {
  configure = [](const std::string&, const Context&, Reporter&, const Options&) {
    return ConfigureOutcome{
        .result = Result{.App = {InstallKind("codex"), "C:\\codex.exe"}, .Running = true}};
  };
  restart = [](const std::string&) -> Status { return Fail(UserError("Codex не закрылся")); };
  make("codex");
  view.answers = {kAnswerYes};
  configureAndWait();
  ASSERT_TRUE(view.pump([&] { return view.color == kStatusError; }));
  EXPECT_EQ(view.status, "✓ Настройка готова, но Codex не закрылся");
  EXPECT_EQ(view.log.back(), "✗ Codex не закрылся");
}

TEST_F(GuiTest, FailedAndRefusedRuns) {
  configure = [](const std::string&, const Context&, Reporter& r, const Options&) {
    r.Step("Проверяю ключ на сервере…");
    return ConfigureOutcome{
        .err = Wrap("запрос к серверу", UserError("сервер не отвечает, попробуйте позже"))};
  };
  make();
  // A malformed key never starts a run.
  view.texts[id::Key] = "привет";
  g->command(id::Configure);
  EXPECT_FALSE(g->busy());
  EXPECT_EQ(view.color, kStatusError);
  EXPECT_TRUE(view.status.starts_with("✗ ")) << view.status;
  EXPECT_EQ(view.focused, id::Key);
  EXPECT_EQ(runs, 0);

  configureAndWait();
  EXPECT_EQ(view.status, "✗ Сервер не отвечает, попробуйте позже");
  EXPECT_EQ(view.color, kStatusError);
  EXPECT_EQ(view.barState, kBarError);
  EXPECT_EQ(view.bar, 1000);
  EXPECT_EQ(view.log.back(), "✗ запрос к серверу: сервер не отвечает, попробуйте позже");

  // Selecting a target resets the bar, the log and the status line.
  g->command(id::PickCX);
  EXPECT_EQ(view.barState, kBarNormal);
  EXPECT_EQ(view.bar, 0);
  EXPECT_TRUE(view.log.empty());
  EXPECT_EQ(view.color, kStatusDefault);
}

TEST_F(GuiTest, CloseWhileRunning) {
  configure = [](const std::string&, const Context& ctx, Reporter& r, const Options&) {
    r.Step("Скачиваю…");
    while (!ctx.done()) std::this_thread::sleep_for(5ms);
    return ConfigureOutcome{.err = *ctx.err()};
  };
  make();
  EXPECT_TRUE(g->close());  // nothing runs: no question
  EXPECT_TRUE(view.asked.empty());

  view.texts[id::Key] = kKey;
  g->command(id::Configure);
  view.answers = {kNo, kAnswerYes};
  EXPECT_FALSE(g->close());
  EXPECT_TRUE(g->busy());
  EXPECT_TRUE(g->close());
  EXPECT_EQ(view.asked, std::vector<std::string>(2, "Настройка ещё идёт. Прервать и закрыть?"));
  ASSERT_TRUE(view.pump([&] { return !g->busy(); }));
  // Cancelled by closing: nothing more is shown.
  EXPECT_EQ(view.status, "Скачиваю…");
  EXPECT_EQ(view.color, kStatusDefault);
  EXPECT_EQ(view.barState, kBarNormal);
}

TEST_F(GuiTest, TargetsButtonsAndRestore) {
  backups["codex"] = true;
  installed["codex"] = true;
  installed["claude"] = true;
  make("chatgpt");
  EXPECT_TRUE(view.checks[id::PickGPT]);
  EXPECT_FALSE(view.checks[id::PickOC]);
  EXPECT_EQ(view.texts[id::Headline], "Подключение ChatGPT к trovane");
  EXPECT_EQ(view.texts[id::Configure], "Настроить ChatGPT");
  EXPECT_FALSE(view.shown[id::CLI]);
  EXPECT_TRUE(view.enabled[id::Restore]);  // ChatGPT restores Codex's backup
  EXPECT_TRUE(view.status.starts_with("Нажмите «Настроить ChatGPT»"));
  EXPECT_TRUE(view.enabled[id::OpenCodex]);
  EXPECT_TRUE(view.enabled[id::OpenCC]);
  EXPECT_FALSE(view.enabled[id::OpenGPT]);

  g->command(id::PickOC);
  EXPECT_TRUE(view.shown[id::CLI]);
  EXPECT_FALSE(view.enabled[id::Restore]);
  EXPECT_TRUE(view.checks[id::PickOC]);
  EXPECT_FALSE(view.checks[id::PickGPT]);

  g->command(id::PickCD);
  EXPECT_EQ(view.texts[id::Configure], "Настроить Claude Desktop");
  EXPECT_NE(view.status.find("аккаунт claude.ai не нужен"), std::string::npos);

  // Open buttons: a program that fails to start says why; one not installed does nothing.
  g->command(id::OpenCC);
  g->command(id::OpenGPT);
  EXPECT_TRUE(view.asked.empty());
  g->command(id::OpenCodex);
  EXPECT_EQ(launched, (std::vector<std::string>{"C:\\claude.exe", "C:\\codex.exe"}));
  EXPECT_EQ(view.asked, std::vector<std::string>{"Не удалось запустить программу: файл не найден"});

  // Paste empties the field first and moves on to the configure button.
  g->command(id::Paste);
  EXPECT_EQ(view.texts[id::Key], "  вставлено  ");
  EXPECT_EQ(view.focused, id::Configure);

  for (const char* app : {"", "opencode-cli", "whatever"}) {
    view.reset();
    make(app);
    EXPECT_TRUE(view.checks[id::PickOC]) << app;
    EXPECT_EQ(view.texts[id::Headline], "Подключение OpenCode к trovane");
  }
}

TEST_F(GuiTest, Restore) {
  backups["claude"] = true;
  make("claude");
  view.answers = {kNo};
  g->command(id::Restore);
  EXPECT_FALSE(g->busy());
  ASSERT_EQ(view.asked.size(), 1u);
  EXPECT_EQ(view.asked[0],
            "Вернуть настройки Claude Code такими, какими они были до подключения trovane?\n\n"
            "Сам Claude Code останется установлен.");
  EXPECT_TRUE(restored.empty());

  view.answers = {kAnswerYes};
  g->command(id::Restore);
  EXPECT_EQ(view.status, "Возвращаю как было…");
  EXPECT_FALSE(view.enabled[id::Restore]);
  ASSERT_TRUE(view.pump([&] { return !g->busy(); }));
  EXPECT_EQ(restored, std::vector<std::string>{"claude"});
  EXPECT_EQ(view.status, "✓ Готово: настройки Claude Code возвращены как было.");
  EXPECT_EQ(view.color, kStatusSuccess);
  EXPECT_EQ(view.bar, 1000);
  EXPECT_EQ(view.log, std::vector<std::string>{"✓ Восстановлен файл"});
  EXPECT_TRUE(view.enabled[id::Restore]);
}

// A sixth tool is a row and nothing else: with one more row in the table, the console's help
// lists it and the classic window offers it, shows its texts and opens it.
TEST(MadeUpTool, TheFrontEndsPickUpANewRow) {
  auto table = std::make_shared<Targets>(*DefaultTargets());
  std::vector<std::string> launched;
  Target demo{.id = "demo",
              .group = "Demo",
              .title = "Demo Tool",
              .sub = "Придуманная программа",
              .icon = "term",
              .needs = "any",
              .backup = "demo",
              .name = "Demo",
              .intro = "Нажмите «Настроить Demo».",
              .ready = "✓ Demo готова.",
              .choice = 5,
              .opener = 6};
  demo.configure = [](const Context&, Reporter&, Options) {
    return ConfigureOutcome{.result = Result{.App = {InstallKind("demo"), "/opt/demo"}}};
  };
  demo.restore = [](Reporter&, Options) { return RestoreOutcome{}; };
  demo.find = [](const Options&) {
    return std::optional(Installation{InstallKind("demo"), "/opt/demo"});
  };
  demo.launch = [&](const Options&, const Installation& found) {
    launched.push_back(found.Path);
    return Status();
  };
  table->rows.push_back(demo);
  table->equip = nullptr;  // nothing of this computer is touched

  EXPECT_NE(usageText(*table).find(
                "what to set up: opencode, codex, chatgpt, claude, claudedesktop or demo\n"),
            std::string::npos)
      << usageText(*table);

  fakeView view;
  gui g({.env = {.home = "/home/u", .stateDir = "/state"},
         .targets = table,
         .canRestore = [](const std::string&, const std::string&) { return false; }},
        view);
  view.g = &g;
  g.start("demo", false);
  EXPECT_EQ(&g.target(), &table->rows.back());
  EXPECT_TRUE(view.checks[pickControl(5)]);
  EXPECT_FALSE(view.checks[id::PickOC]);
  EXPECT_EQ(view.texts[id::Headline], "Подключение Demo к trovane");
  EXPECT_EQ(view.texts[id::Configure], "Настроить Demo");
  EXPECT_EQ(view.status, "Нажмите «Настроить Demo».");
  EXPECT_FALSE(view.shown[id::CLI]);
  EXPECT_TRUE(view.enabled[openControl(6)]);
  g.command(openControl(6));
  EXPECT_EQ(launched, std::vector<std::string>{"/opt/demo"});
  g.command(id::PickOC);
  EXPECT_EQ(view.texts[id::Configure], "Настроить OpenCode");
  g.command(pickControl(5));
  EXPECT_EQ(view.texts[id::Configure], "Настроить Demo");
}

}  // namespace
}  // namespace trovane
