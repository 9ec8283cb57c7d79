// A small program the tests start as a child: it prints, sleeps, starts a grandchild or plays a
// silent OpenCode installer, as its first argument says.
//
//   print OUT ERR CODE   OUT to standard output, ERR to standard error, exit with CODE
//   args A B …           each argument on a line of its own
//   env NAME             the variable's value
//   cwd                  the working folder
//   sleep SECONDS
//   stubborn SECONDS     sleeps, deaf to a polite request to end (SIGTERM on POSIX)
//   flood BYTES          that many bytes of output
//   tree                 starts "sleep 60" as a grandchild, prints "child=PID", sleeps
//   /PID N /T [/F]       plays taskkill: writes its arguments to TROVANE_TASKKILL_LOG and, with
//                        /F, kills process N (a polite close is ignored, as by a program with
//                        no window)
//   --updated            writes "--updated" and its own path to the file TROVANE_TEST_MARKER
//                        names, as a program started by a self-update
//   /S                   installs a copy of itself as %LOCALAPPDATA%\Programs\OpenCode\OpenCode.exe
//                        (TROVANE_FAKE_INSTALL_EXIT: fail with that code instead;
//                        TROVANE_FAKE_INSTALL_SLEEP: sleep that many seconds first)
//   (none)               writes its working folder to the file TROVANE_TEST_MARKER names
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/env.h"
#ifdef _WIN32
#include "os/win32.h"
#endif

namespace {

using trovane::getEnv;
using trovane::pathFromUTF8;
using trovane::pathToUTF8;

std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // The narrow arguments went through the ANSI code page; the wide ones are exact.
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; i < n; ++i) args.push_back(trovane::win::fromWide(wide[i]));
  LocalFree(wide);
#else
  args.assign(argv, argv + argc);
#endif
  return args;
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void sleepSeconds(int s) {
  std::this_thread::sleep_for(std::chrono::seconds(s));
}

long startGrandchild() {
  std::string self = trovane::selfPath();
#ifdef _WIN32
  std::wstring line = L"\"" + trovane::win::toWide(self) + L"\" sleep 60";
  STARTUPINFOW si{.cb = sizeof(si)};
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  char* argv[] = {self.data(), const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
#endif
}

int fakeTaskkill(const std::vector<std::string>& args) {
  std::string line;
  bool force = false;
  for (size_t i = 1; i < args.size(); ++i) {
    line += (i > 1 ? " " : "") + args[i];
    force = force || args[i] == "/F";
  }
  std::ofstream(pathFromUTF8(getEnv("TROVANE_TASKKILL_LOG")), std::ios::app) << line << "\n";
  if (!force) return 0;
  long pid = std::atol(args.size() > 2 ? args[2].c_str() : "0");
  if (pid <= 0) return 128;  // never kill(0) or kill(-1): this group, or every process
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return 128;
  TerminateProcess(h, 1);
  CloseHandle(h);
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  return 0;
}

int fakeInstall() {
  if (std::string s = getEnv("TROVANE_FAKE_INSTALL_SLEEP"); !s.empty()) sleepSeconds(std::stoi(s));
  if (std::string code = getEnv("TROVANE_FAKE_INSTALL_EXIT"); !code.empty()) {
    out("install failed\n");
    return std::stoi(code);
  }
  namespace fs = std::filesystem;
  fs::path dir = pathFromUTF8(getEnv("LOCALAPPDATA")) / "Programs" / "OpenCode";
  fs::create_directories(dir);
  fs::copy_file(pathFromUTF8(trovane::selfPath()), dir / "OpenCode.exe",
                fs::copy_options::overwrite_existing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Output exactly as written, without "\r" before every "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  std::string mode = args.size() > 1 ? args[1] : "";
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };

  if (mode == "print") {
    out(arg(2));
    std::fputs(arg(3).c_str(), stderr);
    std::fflush(stderr);
    return std::atoi(arg(4).c_str());
  }
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) out(args[i] + "\n");
    return 0;
  }
  if (mode == "env") {
    out(getEnv(arg(2)));
    return 0;
  }
  if (mode == "cwd") {
    out(pathToUTF8(std::filesystem::current_path()));
    return 0;
  }
  if (mode == "sleep") {
    sleepSeconds(std::atoi(arg(2).c_str()));
    return 0;
  }
  if (mode == "stubborn") {
#ifndef _WIN32
    signal(SIGTERM, SIG_IGN);
#endif
    sleepSeconds(std::atoi(arg(2).c_str()));
    return 0;
  }
  if (mode == "flood") {
    std::string chunk(4096, 'x');
    for (long left = std::atol(arg(2).c_str()); left > 0; left -= 4096)
      out(chunk.substr(0, static_cast<size_t>(std::min<long>(left, 4096))));
    return 0;
  }
  if (mode == "tree") {
    out("child=" + std::to_string(startGrandchild()) + "\n");
    sleepSeconds(60);
    return 0;
  }
  if (mode == "--updated") {
    std::ofstream(pathFromUTF8(getEnv("TROVANE_TEST_MARKER")), std::ios::binary)
        << "--updated\n"
        << trovane::selfPath();
    return 0;
  }
  if (mode == "/S") return fakeInstall();
  if (mode == "/PID") return fakeTaskkill(args);
  if (std::string marker = getEnv("TROVANE_TEST_MARKER"); !marker.empty()) {
    std::ofstream(pathFromUTF8(marker)) << pathToUTF8(std::filesystem::current_path());
    return 0;
  }
  return 2;
}
