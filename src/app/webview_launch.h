// Who may open the web window's page. The server trades a one-time launch code, once and within
// its time, for the session cookie that every later request must carry.
//
// Other users of the machine can read a browser's command line (/proc/PID/cmdline on Linux), so a
// browser that we start is never given the code there: it opens a page in a file that only this
// user can read, and that page hands the code to the server. A printed address carries the code
// itself, for the user's own terminal.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

class LaunchGate {
 public:
  // Launch files are made in folders of their own inside `folder` (empty: the system's temporary
  // folder).
  explicit LaunchGate(std::string folder);
  ~LaunchGate();
  LaunchGate(const LaunchGate&) = delete;
  LaunchGate& operator=(const LaunchGate&) = delete;

  // A fresh code, good for `life`. It voids the code before it, and that code's file.
  std::string issue(std::chrono::milliseconds life, bool printed);
  // A page that opens `address` (the server's launch address with the newest code), in a new
  // folder that only this user can read; its path. The file goes when that code is used,
  // replaced or runs out, or with the gate.
  ErrorOr<std::string> writeFile(const std::string& address);
  // Removes the launch file now, as when the browser for it could not be started.
  void dropFile();
  // True once, for the newest code within its time; the code is used up then.
  bool redeem(std::string_view code);
  // Removes the file of a code that has run out. True when that code was printed and nobody
  // came in with any code: the printed address is then of no use and a new one is due.
  bool lapse();

  const std::string& session() const { return session_; }

 private:
  void removeFileLocked();

  const std::string folder_;
  const std::string session_;
  std::mutex mu_;
  std::string code_;
  std::chrono::steady_clock::time_point expires_;
  bool printed_ = false;   // the code was printed for a person, not handed to a browser
  bool admitted_ = false;  // some browser has traded a code for the cookie
  std::string fileDir_;    // the folder of the newest code's launch file
};

// A random secret: 64 hex digits.
std::string randomToken();
// Compares without stopping at the first difference, so timing tells nothing about a secret.
bool sameSecret(std::string_view a, std::string_view b);
// The file:// address of a full path.
std::string fileURL(std::string_view path);
// The page of a launch file, which opens `address` without a script.
std::string launchFilePage(const std::string& address);

}  // namespace trovane
