// The classic window's behaviour, free of Windows: its choices and open buttons (the table's
// rows, with their texts), starting configure and restore runs on workers, the queue through which
// a run reports to the window's thread, what each event does to the status line, the bar and the
// log, and the decisions at the end of a run. gui_windows.cpp owns the controls and applies what
// this code decides through `guiView`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/appenv.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "setup/contract.h"
#include "setup/targets.h"

namespace trovane {

// The window's controls. Ids below 1000 are the Win32 control ids that WM_COMMAND carries;
// the others name controls that have no id of their own.
namespace guiControl {
inline constexpr int Key = 100, Paste = 101, Configure = 102, Restore = 103, OpenOC = 104,
                     OpenOCCLI = 105, OpenCodex = 106, CLI = 108, PickOC = 109, PickCX = 110,
                     PickGPT = 111, OpenGPT = 112, PickCC = 113, OpenCC = 114, PickCD = 115,
                     OpenCD = 116;
// The dialog manager's Enter.
inline constexpr int Enter = 1;
inline constexpr int Headline = 1001, Status = 1002;
}  // namespace guiControl

// Status line colours as COLORREF values (0x00BBGGRR); 0 is the control's own colour.
inline constexpr uint32_t kStatusDefault = 0;
inline constexpr uint32_t kStatusError = 0x1E1EB0;    // #B01E1E
inline constexpr uint32_t kStatusSuccess = 0x3B7F1B;  // #1B7F3B

// Progress bar states and message box flags, as the Win32 controls take them.
inline constexpr int kBarNormal = 1, kBarError = 2;
inline constexpr unsigned kAskFlags = 36;      // Yes/No with the question icon
inline constexpr unsigned kAskWarnFlags = 52;  // Yes/No with the warning icon
inline constexpr unsigned kErrorFlags = 16;    // OK with the error icon
inline constexpr int kAnswerYes = 6;

// Where the window stands on the screen's work area, and how much of the log it gives up to
// fit there: sizes in pixels, `logCut` in pixels at 96 DPI.
struct windowPlace {
  int x = 0, y = 0, width = 0, height = 0;
  int logCut = 0;
};
// The window's place for a client area of `clientWidth` × `clientHeight` at 96 DPI, drawn at
// `dpi` with `frameWidth` × `frameHeight` pixels of frame and title bar, on the work area
// `workX`, `workY`, `workWidth` × `workHeight`. A window taller than the work area shortens its
// log first (down to `kLogMin`), and its title bar never leaves the top.
inline constexpr int kLogHeight = 170, kLogMin = 60;
windowPlace placeWindow(int dpi, int clientWidth, int clientHeight, int frameWidth, int frameHeight,
                        int workX, int workY, int workWidth, int workHeight);

// The radio button of the row at `place` among the table's choices, and the open button of the
// row at `place` among its openers; 0 for no place.
int pickControl(int place);
int openControl(int place);

enum class eventKind { Step = 0, OK = 1, Warn = 2, Progress = 3, RunEnded = 4, RestartEnded = 5 };

// One report from a worker to the window's thread.
struct guiEvent {
  eventKind kind = eventKind::Step;
  std::string text;  // for RestartEnded: the title of the program restarted
  int64_t done = 0, total = 0;
  std::shared_ptr<const Result> result;
  bool restored = false;
  std::optional<Error> err;
};

// The window's controls as the behaviour sees them. The window's thread calls everything except
// `wake` and `sendQuestion`, which workers call.
class guiView {
 public:
  virtual ~guiView() = default;
  virtual std::string text(int control) = 0;
  virtual void setText(int control, const std::string& text) = 0;
  virtual bool checked(int control) = 0;
  virtual void check(int control, bool on) = 0;
  virtual void enable(int control, bool on) = 0;
  virtual void show(int control, bool on) = 0;
  virtual void focus(int control) = 0;
  // The control that has the keyboard focus; 0 for one without an id.
  virtual int focusedControl() = 0;
  // Empties the key field and pastes the clipboard into it.
  virtual void pasteKey() = 0;
  virtual void setStatus(const std::string& text, uint32_t color) = 0;
  virtual void setBar(int position) = 0;
  virtual void setBarState(int state) = 0;
  virtual void clearLog() = 0;
  // Appends one line to the log and scrolls to it.
  virtual void logLine(const std::string& line) = 0;
  // A message box with the window's caption; returns the button pressed.
  virtual int messageBox(const std::string& text, unsigned flags) = 0;

  // Wakes the window's thread to call `gui::drain`.
  virtual void wake() = 0;
  // Has the window's thread call `gui::answer` and waits for its result.
  virtual int sendQuestion() = 0;
};

// What the window needs from the rest of the program; tests replace pieces.
struct guiDeps {
  AppEnv env;
  std::shared_ptr<const Targets> targets;
  // Whether the named backup has a first backup to go back to.
  std::function<bool(const std::string& stateDir, const std::string& backup)> canRestore;
  std::function<Context::Clock::time_point()> now = [] { return Context::Clock::now(); };
};

guiDeps DefaultGuiDeps(AppEnv env);

// The window's state and behaviour. One exists per window; its methods run on the window's
// thread except `post` and `ask`.
class gui {
 public:
  gui(guiDeps deps, guiView& view);
  // Cancels what still runs and waits for the workers, so no file is left mid-change.
  ~gui();
  gui(const gui&) = delete;
  gui& operator=(const gui&) = delete;

  // The window has been built: opens with the target for the command line's `app`, the
  // with-CLI box and the open buttons. Needs a table with at least one choice.
  void start(const std::string& app, bool withCLI);

  // The window procedure's commands.
  void command(int control);
  // Whether the window may close now; a running run is cancelled when the user agrees.
  bool close();
  // The wake-up message: handles every queued event in order.
  void drain();
  // The question message: drains first, then asks; returns the button pressed.
  int answer();

  // Cancels the active run and a restart that is under way; the workers end on their own.
  void stop();
  // Whether a worker is still running.
  bool working();

  // Any thread: queues an event and wakes the window.
  void post(guiEvent event);
  // Worker threads: asks a yes/no question through the window; true on Yes.
  bool ask(const std::string& question);

  // Read by the window procedure and tests.
  bool busy() const { return busy_; }
  const Target& target() const { return *target_; }

  void selectTarget(const Target& target);
  void refreshOpeners();
  void startConfigure();
  void startRestore();

 private:
  const Target* row(const std::string& id) const;
  std::vector<const Target*> choices() const;
  Options options(const Target& row) const;
  bool canRestore() const;
  void setBusy(bool busy);
  void status(const std::string& text, uint32_t color);
  void log(const std::string& mark, const std::string& text);
  Context begin();
  void handle(const guiEvent& event);
  void finish(const guiEvent& event);
  void offerRestart(const Target& row);
  void launch(const Target& row);

  guiDeps deps_;
  guiView& view_;
  const Target* target_ = nullptr;
  int steps_ = 0;
  double netMB_ = 0;
  Context::Clock::time_point pctAt_{};
  bool busy_ = false;
  std::function<void()> cancel_;
  Context restartCtx_ = Context().withCancel();
  Installation app_;

  std::mutex mu_;  // guards queue_ and question_
  std::vector<guiEvent> queue_;
  std::string question_;
  std::mutex askMu_;  // one question at a time

  // Last: the workers end before anything they use goes away.
  Tasks workers_;
};

// Queues a run's messages as events for the window.
class guiReporter : public Reporter {
 public:
  explicit guiReporter(gui& g) : g_(g) {}
  void OK(const std::string& text) override;
  void Progress(int64_t done, int64_t total, const std::string& text) override;
  void Step(const std::string& text) override;
  void Warn(const std::string& text) override;

 private:
  gui& g_;
};

}  // namespace trovane
