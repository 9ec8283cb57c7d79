// The classic window: one fixed-size Win32 window with the target choice, the key field, the
// run buttons, a progress bar, a coloured status line, a log and the open buttons. What a press
// or a run's event does is decided in guilogic; this file builds the controls, applies those
// decisions to them and runs the message loop.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/gui.h"
#include "app/guilogic.h"
#include "os/win32.h"
#include "os/winhandle.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

namespace id = guiControl;

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT kQuestionMessage = WM_APP + 2;
constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0xCA0000
constexpr wchar_t kClassName[] = L"TrovaneSetup";
constexpr int kClientWidth = 560, kClientHeight = 630;
// The bar and the log are reached by their own view functions, not through guiControl.
constexpr int kBar = 2001, kLog = 2002;

// UTF-16 for a control; a text with a zero character inside has no such form.
std::optional<std::wstring> wide(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return win::toWide(text);
}

// The pointer a call takes: none for a text without a UTF-16 form.
const wchar_t* ptr(const std::optional<std::wstring>& text) {
  return text ? text->c_str() : nullptr;
}

void setWindowText(HWND w, const std::string& text) {
  SetWindowTextW(w, ptr(wide(text)));
}

std::string windowText(HWND w) {
  int n = GetWindowTextLengthW(w);
  if (n <= 0) return {};
  std::wstring buf(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(w, buf.data(), n + 1);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return win::fromWide(buf);
}

// Whether `text`, wrapped at word boundaries in `font`, fits in the control's client area.
bool fits(HWND control, const std::string& text, HFONT font) {
  RECT area;
  GetClientRect(control, &area);
  // The screen's context measures as the control's does: same device, same font.
  win::ScreenDC dc(GetDC(nullptr));
  if (!dc) return true;
  HGDIOBJ old = SelectObject(dc.get(), font);
  RECT need = area;
  std::wstring t = wide(text).value_or(L"");
  DrawTextW(dc.get(), t.c_str(), static_cast<int>(t.size()), &need,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc.get(), old);
  return need.bottom - need.top <= area.bottom - area.top;
}

// The controls of the window and what the behaviour does to them.
class win32View : public guiView {
 public:
  std::atomic<HWND> window = nullptr;  // null once destroyed: workers then reach nothing
  std::map<int, HWND> controls;        // by guiControl id
  HWND bar = nullptr, log = nullptr;
  uint32_t statusColor = kStatusDefault;
  HFONT normalFont = nullptr, boldFont = nullptr;

  HWND at(int control) const {
    auto it = controls.find(control);
    return it == controls.end() ? nullptr : it->second;
  }

  std::string text(int c) override { return windowText(at(c)); }
  void setText(int c, const std::string& t) override { setWindowText(at(c), t); }
  bool checked(int c) override { return SendMessageW(at(c), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  void check(int c, bool on) override {
    SendMessageW(at(c), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  void enable(int c, bool on) override { EnableWindow(at(c), on); }
  void show(int c, bool on) override { ShowWindow(at(c), on ? SW_SHOW : SW_HIDE); }
  void focus(int c) override { SetFocus(at(c)); }
  int focusedControl() override {
    HWND f = GetFocus();
    for (const auto& [c, w] : controls)
      if (w == f) return c;
    return 0;
  }
  void pasteKey() override {
    SetWindowTextW(at(id::Key), L"");
    SendMessageW(at(id::Key), WM_PASTE, 0, 0);
  }
  void setStatus(const std::string& t, uint32_t color) override {
    HWND status = at(id::Status);
    statusColor = color;
    // Bold, unless the text then needs more rows than the line has: a message cut off at the
    // bottom would leave the user guessing, so a long one takes the smaller normal font.
    HFONT font = fits(status, t, boldFont) ? boldFont : normalFont;
    SendMessageW(status, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    setWindowText(status, t);
    // The colour may change while the text stays.
    InvalidateRect(status, nullptr, TRUE);
  }
  void setBar(int position) override { SendMessageW(bar, PBM_SETPOS, position, 0); }
  void setBarState(int state) override { SendMessageW(bar, PBM_SETSTATE, state, 0); }
  void clearLog() override { SetWindowTextW(log, L""); }
  void logLine(const std::string& line) override {
    int end = GetWindowTextLengthW(log);
    std::wstring t = (end > 0 ? L"\r\n" : L"") + wide(line).value_or(L"");
    SendMessageW(log, EM_SETSEL, end, end);
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(t.c_str()));
    SendMessageW(log, EM_SCROLLCARET, 0, 0);
  }
  int messageBox(const std::string& t, unsigned flags) override {
    return MessageBoxW(window.load(), ptr(wide(t)), L"trovane", flags);
  }
  void wake() override {
    if (HWND w = window.load()) PostMessageW(w, kWakeMessage, 0, 0);
  }
  int sendQuestion() override {
    HWND w = window.load();
    return w ? static_cast<int>(SendMessageW(w, kQuestionMessage, 0, 0)) : 0;
  }
};

// The one window of the process, for the window procedure.
gui* g_gui = nullptr;
win32View* g_view = nullptr;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (!g_gui || !g_view) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      g_view->window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      if (g_gui->close()) DestroyWindow(hwnd);
      return 0;
    case WM_COMMAND:
      g_gui->command(LOWORD(wp));
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      if (reinterpret_cast<HWND>(lp) == g_view->at(id::Status) &&
          g_view->statusColor != kStatusDefault)
        SetTextColor(dc, g_view->statusColor);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case kWakeMessage:
      g_gui->drain();
      return 0;
    case kQuestionMessage:
      return g_gui->answer();
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The log is read-only: Tab and Enter stay the window's, so the keyboard can leave it.
LRESULT CALLBACK logProc(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  LRESULT r = DefSubclassProc(w, msg, wp, lp);
  if (msg == WM_GETDLGCODE) r &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTTAB);
  return r;
}

// One control of the table, at 96 DPI.
struct controlSpec {
  const wchar_t* cls;
  std::string text;
  DWORD style;
  DWORD exStyle;
  int x, y, w, h;
  int id;    // guiControl id; below 1000 it is also the control's own id, 0: none
  int font;  // 0 normal, 1 bold, 2 headline
};

// Where the choices stand, in their order: two rows of three.
struct pickPlace {
  int x, y, w;
};
constexpr pickPlace kPickPlaces[] = {
    {130, 54, 130}, {265, 54, 130}, {400, 54, 140}, {130, 80, 130}, {265, 80, 150}, {400, 80, 140},
};

constexpr int kLogY = 336;

// `logCut` pixels at 96 DPI come off the log's height, and the controls below it move up.
std::vector<controlSpec> controlTable(const std::string& key, const Targets& targets, int logCut) {
  const std::string prefix(kKeyPrefix);
  std::vector<controlSpec> out{
      {L"STATIC", "Подключение к trovane", 0, 0, 20, 14, 520, 32, id::Headline, 2},
      {L"STATIC", "Что настроить:", 0, 0, 20, 56, 110, 24, 0, 0},
  };
  for (const Target* t : targets.choices()) {
    if (t->choice >= static_cast<int>(std::size(kPickPlaces))) continue;
    const pickPlace& at = kPickPlaces[t->choice];
    DWORD style = BS_AUTORADIOBUTTON | (t->choice == 0 ? WS_GROUP | WS_TABSTOP : 0);
    out.push_back({L"BUTTON", t->title, style, 0, at.x, at.y, at.w, 26, pickControl(t->choice), 0});
  }
  // The with-CLI box, shown only while a row that offers it is selected.
  std::string terminalChoice;
  for (const Target* t : targets.choices())
    if (terminalChoice.empty()) terminalChoice = t->terminalChoice;
  std::vector<controlSpec> rest{
      {L"STATIC", "Вставьте ключ из сообщения продавца, он начинается с " + prefix, 0, 0, 20, 114,
       520, 20, 0, 0},
      {L"EDIT", key, WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, 20, 138, 400, 30, id::Key, 0},
      {L"BUTTON", "Вставить", WS_TABSTOP, 0, 430, 138, 110, 30, id::Paste, 0},
      {L"BUTTON", terminalChoice, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 20, 176, 520, 24, id::CLI, 0},
      {L"BUTTON", "Настроить", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 20, 208, 255, 40, id::Configure,
       0},
      {L"BUTTON", "Вернуть как было", WS_TABSTOP, 0, 285, 208, 255, 40, id::Restore, 0},
      {PROGRESS_CLASSW, "", 0, 0, 20, 262, 520, 14, kBar, 0},
      // Error texts may hold "&", which must not turn into an underlined letter.
      {L"STATIC", "", SS_NOPREFIX, 0, 20, 284, 520, 46, id::Status, 1},
      // A tab stop, so that the whole text of a long error can be reached and read.
      {L"EDIT", "", ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_VSCROLL | WS_TABSTOP,
       WS_EX_CLIENTEDGE, 20, kLogY, 520, kLogHeight - logCut, kLog, 0},
      {L"STATIC", "Открыть программу:", 0, 0, 20, 514, 520, 20, 0, 0},
  };
  for (controlSpec& c : rest)
    if (c.y > kLogY) c.y -= logCut;
  out.insert(out.end(), rest.begin(), rest.end());
  // The open buttons, three to a row.
  for (const Target* t : targets.openers()) {
    int control = openControl(t->opener);
    out.push_back({L"BUTTON", t->title, WS_TABSTOP, 0, 20 + 177 * (t->opener % 3),
                   538 + 42 * (t->opener / 3) - logCut, 166, 34, control, 0});
  }
  return out;
}

win::Font makeFont(int points, int weight, int dpi) {
  return win::Font(CreateFontW(-MulDiv(points, dpi, 72), 0, 0, 0, weight, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI"));
}

int screenDPI() {
  win::ScreenDC screen(GetDC(nullptr));
  int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0;
  return dpi < 1 ? 96 : dpi;
}

// Clears the process-wide pointers however runGUI ends.
struct windowPointers {
  windowPointers(gui& g, win32View& v) {
    g_gui = &g;
    g_view = &v;
  }
  ~windowPointers() {
    g_gui = nullptr;
    g_view = nullptr;
  }
};

}  // namespace

// The window lives on the calling thread from creation to the end of the message loop, as
// Windows requires for its messages.
int runGUI(const AppEnv& env, const std::string& key, const std::string& app, bool autoStart,
           bool withCLI) {
  SetProcessDPIAware();
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);

  win32View view;
  guiDeps deps = DefaultGuiDeps(env);
  std::shared_ptr<const Targets> targets = deps.targets;
  gui g(std::move(deps), view);
  windowPointers pointers(g, view);
  const int dpi = screenDPI();
  auto scale = [dpi](int v) { return MulDiv(v, dpi, 96); };

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);

  // Open buttons past two rows of three make the window taller.
  int openRows = (static_cast<int>(targets->openers().size()) + 2) / 3;
  int clientHeight = kClientHeight + 42 * std::max(0, openRows - 2);
  RECT outer{0, 0, scale(kClientWidth), scale(clientHeight)};
  AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
  // Centred on the work area (the screen less the taskbar); on a short screen the log gives up
  // height first, and the title bar stays in reach.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const windowPlace place =
      placeWindow(dpi, kClientWidth, clientHeight, outer.right - outer.left - scale(kClientWidth),
                  outer.bottom - outer.top - scale(clientHeight), work.left, work.top,
                  work.right - work.left, work.bottom - work.top);
  HWND hwnd = CreateWindowExW(0, kClassName, win::toWide("trovane: настройка").c_str(),
                              kWindowStyle, place.x, place.y, place.width, place.height, nullptr,
                              nullptr, instance, nullptr);
  if (!hwnd) {
    MessageBoxW(nullptr,
                win::toWide("Не удалось открыть окно программы: " +
                            win::lastError("CreateWindowExW").text())
                    .c_str(),
                L"trovane", MB_OK | MB_ICONERROR);
    return 1;
  }
  view.window = hwnd;

  // Fonts live until the end of runGUI, after the window and its controls are gone.
  win::Font normal = makeFont(10, FW_NORMAL, dpi);
  win::Font bold = makeFont(11, FW_SEMIBOLD, dpi);
  win::Font headline = makeFont(15, FW_SEMIBOLD, dpi);
  const HFONT fonts[] = {normal.get(), bold.get(), headline.get()};
  view.normalFont = normal.get();
  view.boldFont = bold.get();

  for (const controlSpec& c : controlTable(key, *targets, place.logCut)) {
    std::optional<std::wstring> text = wide(c.text);
    int ownId = c.id > 0 && c.id < 1000 ? c.id : 0;
    HWND w =
        CreateWindowExW(c.exStyle, c.cls, ptr(text), WS_CHILD | WS_VISIBLE | c.style, scale(c.x),
                        scale(c.y), scale(c.w), scale(c.h), hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(ownId)), instance, nullptr);
    SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(fonts[c.font]), FALSE);
    if (c.id == kBar) {
      view.bar = w;
    } else if (c.id == kLog) {
      view.log = w;
      SetWindowSubclass(w, logProc, 0, 0);
    } else if (c.id) {
      view.controls[c.id] = w;
    }
  }

  std::wstring cue = win::toWide(std::string(kKeyPrefix) + "…");
  SendMessageW(view.at(id::Key), EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(cue.c_str()));
  SendMessageW(view.bar, PBM_SETRANGE32, 0, 1000);
  g.start(app, withCLI);

  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  SetForegroundWindow(hwnd);
  SetFocus(view.at(id::Key));
  if (autoStart) PostMessageW(hwnd, WM_COMMAND, id::Configure, 0);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (IsWindow(hwnd)) DestroyWindow(hwnd);

  // A cancelled run still finishes its current file step; until it has, questions sent to the
  // window must be taken off the queue, or the worker would wait for them forever.
  g.stop();
  while (g.working()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  return 0;
}

}  // namespace trovane
