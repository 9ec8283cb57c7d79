// Letting the window's own browser in: launch codes, their files, and starting the browser.
#include "app/webview_launch.h"

#include <fmt/format.h>

#include <filesystem>

#include "app/webview.h"
#include "base/crypto.h"
#include "os/env.h"
#include "os/files.h"

namespace trovane {

namespace {

using Clock = std::chrono::steady_clock;

bool plainURLByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/-._~:").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string randomToken() {
  uint8_t bytes[32];
  randomBytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string fileURL(std::string_view path) {
  std::string out = "file://";
  if (!path.starts_with('/') && !path.starts_with('\\')) out += '/';  // a drive: file:///C:/…
  for (unsigned char c : path) {
    if (c == '\\')
      out += '/';
    else if (plainURLByte(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string launchFilePage(const std::string& address) {
  // A refresh rather than a script, so that nothing but the address runs; the window stays as
  // dark as the page it opens.
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\"><title>trovane</title>"
      "<style>html{{background:#000}}</style></head></html>\n",
      address);
}

LaunchGate::LaunchGate(std::string folder) : folder_(std::move(folder)), session_(randomToken()) {}

LaunchGate::~LaunchGate() {
  std::lock_guard lock(mu_);
  removeFileLocked();
}

std::string LaunchGate::issue(std::chrono::milliseconds life, bool printed) {
  std::string code = randomToken();
  std::lock_guard lock(mu_);
  removeFileLocked();
  code_ = code;
  expires_ = Clock::now() + life;
  printed_ = printed;
  return code;
}

ErrorOr<std::string> LaunchGate::writeFile(const std::string& address) {
  std::string parent = folder_;
  if (parent.empty()) {
    std::error_code ec;
    parent = pathToUTF8(std::filesystem::temp_directory_path(ec));
    if (ec) return Fail(Error(fmt::format("temporary folder: {}", ec.message())));
  }
  TRY(makeDirAll(parent, 0700));
  // A folder nobody else can have made or opened, whatever the parent's permissions are.
  std::string dir = joinPath(parent, "launch-" + randomToken().substr(0, 16));
  TRY(makeDir(dir, 0700));
  std::string file = joinPath(dir, "open.html");
  if (Status written = writeNewFile(file, launchFilePage(address), 0600); !written) {
    removeAll(dir).ignoreError();
    return Fail(written.error());
  }
  std::lock_guard lock(mu_);
  removeFileLocked();
  fileDir_ = dir;
  return file;
}

void LaunchGate::dropFile() {
  std::lock_guard lock(mu_);
  removeFileLocked();
}

void LaunchGate::removeFileLocked() {
  if (fileDir_.empty()) return;
  // One that cannot go now (a browser may still hold it open on Windows) is tried again later.
  if (removeAll(fileDir_)) fileDir_.clear();
}

bool LaunchGate::redeem(std::string_view code) {
  std::lock_guard lock(mu_);
  if (code_.empty() || Clock::now() >= expires_ || !sameSecret(code, code_)) return false;
  code_.clear();  // once only
  admitted_ = true;
  removeFileLocked();
  return true;
}

bool LaunchGate::lapse() {
  std::lock_guard lock(mu_);
  if (Clock::now() < expires_) return false;
  code_.clear();
  removeFileLocked();
  return printed_ && !admitted_;
}

std::vector<std::string> BrowserArguments(const BrowserCommand& cmd, const std::string& url,
                                          const WindowOptions& options) {
  if (!cmd.appMode) return {url};
  std::vector<std::string> args{"--app=" + url, "--no-first-run", "--no-default-browser-check"};
  if (!options.userDataDir.empty()) args.push_back("--user-data-dir=" + options.userDataDir);
  if (options.width > 0 && options.height > 0)
    args.push_back(fmt::format("--window-size={},{}", options.width, options.height));
  if (options.x >= 0 && options.y >= 0)
    args.push_back(fmt::format("--window-position={},{}", options.x, options.y));
  return args;
}

ErrorOr<Process> LaunchBrowser(const BrowserCommand& cmd, const std::vector<std::string>& args) {
  return Process::startWindow(Command{.program = cmd.program, .args = args});
}

}  // namespace trovane
