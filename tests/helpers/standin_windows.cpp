// A stand-in for the outside programs the installers run (powershell.exe, winget.exe,
// explorer.exe): the tests copy it where the program looks for the real one. It acts out a
// scenario and records how it was started, so that a test can check both sides.
//
// TROVANE_STANDIN_DIR names a folder. A copy named NAME.exe reads its scenario from NAME.txt
// there and appends its record to NAME.log; without the variable it does nothing and fails.
//
// The record, one fact a line: "image PATH", "pid N", "parent N", "show N" (the window state it
// was asked for, -1 when none), "arg TEXT" for each argument, and for a "-File PATH" argument
// "script-folder PATH" and "script-entry NAME" for each file beside the script, whose bytes are
// copied to NAME.script. Then what the scenario adds, and "done" when it ran to its end.
//
// The scenario, one command a line (in TEXT, \r, \n and \\ stand for themselves):
//   out TEXT      TEXT and a line break on standard output
//   err TEXT      the same on standard error
//   raw TEXT      TEXT alone on standard output
//   sleep MS
//   grandchild    starts a copy of itself that sleeps for a minute; records "grandchild PID"
//   env NAME      records "env NAME=VALUE"
//   touch PATH    creates the file (its folders too), %VARIABLES% expanded
//   package NAME  registers a Store package of that full name for the current user
//   exit CODE     ends here with that code
#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/env.h"
#include "os/win32.h"

namespace {

namespace fs = std::filesystem;
using trovane::pathFromUTF8;
using trovane::pathToUTF8;
using trovane::win::fromWide;
using trovane::win::toWide;

fs::path gFolder;
std::string gName;

void record(const std::string& line) {
  std::ofstream(gFolder / (gName + ".log"), std::ios::binary | std::ios::app) << line << "\n";
}

void write(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  DWORD wrote = 0;
  if (h && h != INVALID_HANDLE_VALUE)
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::string expand(const std::string& text) {
  std::wstring wide = toWide(text);
  DWORD n = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(wide.c_str(), out.data(), n);
  return n ? fromWide(std::wstring_view(out.data(), n - 1)) : text;
}

DWORD parentOf(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{.dwSize = sizeof(entry)};
  DWORD parent = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
    if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
  CloseHandle(snap);
  return parent;
}

std::string selfImage() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return fromWide(std::wstring_view(buf.data(), n));
}

DWORD startGrandchild() {
  std::wstring line;
  trovane::win::appendQuotedArg(line, toWide(selfImage()));
  line += L" --grandchild";
  STARTUPINFOW si{.cb = sizeof(si)};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void recordScript(const fs::path& script) {
  record("script-folder " + pathToUTF8(script.parent_path()));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(script.parent_path(), ec))
    record("script-entry " + pathToUTF8(entry.path().filename()));
  fs::copy_file(script, gFolder / (gName + ".script"), fs::copy_options::overwrite_existing, ec);
}

void registerPackage(const std::string& name) {
  std::wstring key =
      L"Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
      L"Repository\\Packages\\" +
      toWide(name);
  HKEY made = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &made,
                      nullptr) == ERROR_SUCCESS)
    RegCloseKey(made);
}

int play(const std::string& scenario) {
  std::istringstream in(scenario);
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "out") {
      write(STD_OUTPUT_HANDLE, unescape(arg) + "\r\n");
    } else if (command == "err") {
      write(STD_ERROR_HANDLE, unescape(arg) + "\r\n");
    } else if (command == "raw") {
      write(STD_OUTPUT_HANDLE, unescape(arg));
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (command == "grandchild") {
      record("grandchild " + std::to_string(startGrandchild()));
    } else if (command == "env") {
      record("env " + arg + "=" + trovane::getEnv(arg));
    } else if (command == "touch") {
      fs::path path = pathFromUTF8(expand(arg));
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << "MZ";
    } else if (command == "package") {
      registerPackage(arg);
    } else if (command == "exit") {
      return std::stoi(arg);
    }
  }
  record("done");
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(fromWide(wide[i]));
  LocalFree(wide);

  if (args.size() > 1 && args[1] == "--grandchild") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  std::string folder = trovane::getEnv("TROVANE_STANDIN_DIR");
  if (folder.empty()) return 99;
  gFolder = pathFromUTF8(folder);
  gName = trovane::win::lowerCase(pathToUTF8(pathFromUTF8(selfImage()).stem()));

  STARTUPINFOW si{.cb = sizeof(si)};
  GetStartupInfoW(&si);
  record("image " + selfImage());
  record("pid " + std::to_string(GetCurrentProcessId()));
  record("parent " + std::to_string(parentOf(GetCurrentProcessId())));
  record("show " + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : -1));
  for (size_t i = 1; i < args.size(); ++i) {
    record("arg " + args[i]);
    if (args[i] == "-File" && i + 1 < args.size()) recordScript(pathFromUTF8(args[i + 1]));
  }

  std::ifstream in(gFolder / (gName + ".txt"), std::ios::binary);
  std::ostringstream scenario;
  scenario << in.rdbuf();
  return play(scenario.str());
}
