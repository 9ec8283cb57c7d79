// Starting the page's browser on Windows: Microsoft Edge in app mode, else Chrome.
#include <windows.h>

#include <fmt/format.h>

#include <filesystem>

#include "app/webview.h"
#include "os/env.h"
#include "base/text.h"
#include "os/win32.h"

namespace trovane {

namespace {

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring envW(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

// The program registered under App Paths, as the shell's "Run" would find it.
std::wstring appPath(const wchar_t* exe) {
  std::wstring sub =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, sub.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) ==
        ERROR_SUCCESS) {
      std::wstring path(buf);
      if (path.size() > 1 && path.front() == L'"') path = path.substr(1, path.find(L'"', 1) - 1);
      if (isFile(path)) return path;
    }
  }
  return {};
}

std::wstring findInstalled(const wchar_t* exe, const wchar_t* folder) {
  if (std::wstring p = appPath(exe); !p.empty()) return p;
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    std::wstring root = envW(base);
    if (root.empty()) continue;
    std::wstring p = root + L"\\" + folder + L"\\Application\\" + exe;
    if (isFile(p)) return p;
  }
  return {};
}

bool chromiumFamily(const std::wstring& program) {
  std::string name = asciiLower(win::fromWide(std::filesystem::path(program).filename().wstring()));
  for (const char* family : {"chrom", "edge", "brave", "vivaldi"})
    if (name.find(family) != std::string::npos) return true;
  return false;
}

class WindowsBrowser : public BrowserProcess {
 public:
  explicit WindowsBrowser(HANDLE process) : process_(process) {}
  ~WindowsBrowser() override { CloseHandle(process_); }
  bool running() override { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  void kill() override {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }

 private:
  HANDLE process_;
};

}  // namespace

ErrorOr<std::optional<BrowserCommand>> FindBrowser(const std::string& setting) {
  if (setting == "none") return std::optional<BrowserCommand>();
  if (!setting.empty()) {
    std::wstring wanted = win::toWide(setting);
    if (!isFile(wanted)) {
      wchar_t buf[MAX_PATH * 2];
      DWORD n = SearchPathW(nullptr, wanted.c_str(), L".exe", static_cast<DWORD>(std::size(buf)),
                            buf, nullptr);
      if (n == 0 || n >= std::size(buf))
        return Fail(Wrap(fmt::format("browser {}", quote(setting)), ErrNotExist()));
      wanted.assign(buf, n);
    }
    return std::optional(BrowserCommand{win::fromWide(wanted), chromiumFamily(wanted)});
  }
  if (std::wstring edge = findInstalled(L"msedge.exe", L"Microsoft\\Edge"); !edge.empty())
    return std::optional(BrowserCommand{win::fromWide(edge), true});
  if (std::wstring chrome = findInstalled(L"chrome.exe", L"Google\\Chrome"); !chrome.empty())
    return std::optional(BrowserCommand{win::fromWide(chrome), true});
  return Fail(Wrap("no browser", ErrNotExist()));
}

ErrorOr<std::unique_ptr<BrowserProcess>> LaunchBrowser(const BrowserCommand& cmd,
                                                       const std::vector<std::string>& args) {
  std::wstring program = win::toWide(cmd.program);
  std::wstring line;
  win::appendQuotedArg(line, program);
  for (const auto& a : args) {
    line += L' ';
    win::appendQuotedArg(line, win::toWide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi))
    return Fail(win::lastError("CreateProcessW"));
  CloseHandle(pi.hThread);
  return std::unique_ptr<BrowserProcess>(new WindowsBrowser(pi.hProcess));
}

}  // namespace trovane
