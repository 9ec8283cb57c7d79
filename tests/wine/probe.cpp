// Test helper for the classic window under Wine: finds the program's window from outside, prints
// its controls (class, id, rectangle in client coordinates, styles, state, text), types into
// and presses them, answers its message boxes and closes it. Output is UTF-8, one line per item.
//
//   probe wait SECONDS            the window's title once it exists
//   probe dump                    "client W H X Y" (size and screen position), then a line per
//                                 control: id class x y w h style exstyle visible enabled text
//   probe settext ID TEXT         sets a control's text
//   probe click ID                presses a button
//   probe status TEXT SECONDS     waits until the status line reads TEXT
//   probe answer yes|no|ok SECONDS
//                                 waits for a message box, prints its text and presses the button
//   probe key return|tab          types the key into the window, as the keyboard does
//   probe focus                   the id of the control that has the keyboard focus
//   probe frame                   "L T R B" of the window, then "W H" of the screen
//   probe close                   asks the window to close
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/win32.h"

namespace {

using trovane::win::fromWide;
using trovane::win::toWide;

void out(const std::string& line) {
  std::string l = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &written,
            nullptr);
}

HWND mainWindow() {
  return FindWindowW(L"TrovaneSetup", nullptr);
}

// Text through WM_GETTEXT, which Windows carries across processes (GetWindowText does not read
// another process's edit fields).
// A loaded machine may keep the window's thread from answering for a while.
std::optional<std::string> textOf(HWND w) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 30000, &len))
    return std::nullopt;
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(buf.data()),
                           SMTO_ABORTIFHUNG, 30000, &got))
    return std::nullopt;
  buf.resize(got);
  std::string t = fromWide(buf);
  for (char& c : t)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return t;
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> list;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) list.push_back(c);
  return list;
}

RECT clientRect(HWND parent, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// The status line: the static control right below the progress bar.
HWND statusLine(HWND parent) {
  std::vector<HWND> list = children(parent);
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    wchar_t cls[64];
    GetClassNameW(list[i], cls, 64);
    if (std::wstring(cls) == L"msctls_progress32") return list[i + 1];
  }
  return nullptr;
}

bool waitFor(double seconds, const auto& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int dump(HWND w) {
  RECT client;
  GetClientRect(w, &client);
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  out("client " + std::to_string(client.right) + " " + std::to_string(client.bottom) + " " +
      std::to_string(origin.x) + " " + std::to_string(origin.y));
  for (HWND c : children(w)) {
    wchar_t cls[64];
    GetClassNameW(c, cls, 64);
    RECT r = clientRect(w, c);
    char styles[64];
    std::snprintf(styles, sizeof styles, "%08lx\t%08lx",
                  static_cast<unsigned long>(GetWindowLongW(c, GWL_STYLE)),
                  static_cast<unsigned long>(GetWindowLongW(c, GWL_EXSTYLE)));
    out(std::to_string(GetDlgCtrlID(c)) + "\t" + fromWide(cls) + "\t" + std::to_string(r.left) +
        "\t" + std::to_string(r.top) + "\t" + std::to_string(r.right - r.left) + "\t" +
        std::to_string(r.bottom - r.top) + "\t" + styles + "\t" + (IsWindowVisible(c) ? "1" : "0") +
        "\t" + (IsWindowEnabled(c) ? "1" : "0") + "\t" + textOf(c).value_or("?"));
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetProcessDPIAware();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(fromWide(argv[i]));
  auto need = [&](size_t n) {
    if (args.size() >= n) return true;
    out("probe: missing arguments");
    return false;
  };
  if (!need(1)) return 2;
  const std::string& cmd = args[0];

  if (cmd == "wait") {
    if (!need(2)) return 2;
    std::optional<std::string> title;
    if (!waitFor(std::stod(args[1]), [&] {
          HWND w = mainWindow();
          return w && IsWindowVisible(w) && (title = textOf(w));
        })) {
      out("probe: no window");
      return 1;
    }
    out(*title);
    return 0;
  }
  HWND w = mainWindow();
  if (!w) {
    out("probe: no window");
    return 1;
  }
  if (cmd == "dump") return dump(w);
  if (cmd == "settext" && need(3)) {
    std::wstring t = toWide(args[2]);
    SendMessageW(GetDlgItem(w, std::stoi(args[1])), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(t.c_str()));
    return 0;
  }
  if (cmd == "click" && need(2)) {
    SendMessageW(GetDlgItem(w, std::stoi(args[1])), BM_CLICK, 0, 0);
    return 0;
  }
  if (cmd == "status" && need(3)) {
    std::string last;
    if (waitFor(std::stod(args[2]),
                [&] { return (last = textOf(statusLine(w)).value_or("?")) == args[1]; }))
      return 0;
    out("probe: the status line reads: " + last);
    return 1;
  }
  if (cmd == "answer" && need(3)) {
    HWND box = nullptr;
    if (!waitFor(std::stod(args[2]),
                 [&] { return (box = FindWindowW(L"#32770", L"trovane")) != nullptr; })) {
      out("probe: no message box");
      return 1;
    }
    out(textOf(GetDlgItem(box, 0xFFFF)).value_or("?"));
    int button = args[1] == "yes" ? IDYES : args[1] == "no" ? IDNO : IDOK;
    SendMessageW(GetDlgItem(box, button), BM_CLICK, 0, 0);
    return 0;
  }
  if (cmd == "key" && need(2)) {
    // Through the input queue, so that the window's message loop and its dialog manager see it.
    WORD vk = args[1] == "tab" ? VK_TAB : VK_RETURN;
    SetForegroundWindow(w);
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = vk;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return SendInput(2, in, sizeof(INPUT)) == 2 ? 0 : 1;
  }
  if (cmd == "focus") {
    GUITHREADINFO info{sizeof(info)};
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) return 1;
    out(std::to_string(info.hwndFocus ? GetDlgCtrlID(info.hwndFocus) : 0));
    return 0;
  }
  if (cmd == "frame") {
    RECT r;
    GetWindowRect(w, &r);
    out(std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
        std::to_string(r.bottom));
    out(std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " " +
        std::to_string(GetSystemMetrics(SM_CYSCREEN)));
    return 0;
  }
  if (cmd == "close") {
    PostMessageW(w, WM_CLOSE, 0, 0);
    return 0;
  }
  out("probe: unknown command " + cmd);
  return 2;
}
