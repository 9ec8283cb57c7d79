// Letting the window's own browser in, and no one else: launch codes, their files, starting the
// browser, and the checks on every request (the exact loopback host, the session cookie).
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

// The browser's command line names only a file that hands it the code.
void WebView::openBrowser() {
  auto file = gate_.writeFile(launchAddress(options_.launchCodeLife));
  if (file) {
    auto started = LaunchBrowser(*browser_, BrowserArguments(*browser_, fileURL(*file), options_));
    if (started) {
      process_ = std::move(*started);
      return;
    }
    gate_.dropFile();
  }
  announce(options_.printedCodeLife);  // the user can still open it by hand
}

std::string WebView::launchAddress(std::chrono::milliseconds life) {
  return addressOf(gate_.issue(life, false));
}

std::string WebView::addressOf(const std::string& code) const {
  return fmt::format("http://127.0.0.1:{}/launch?code={}", server_->port(), code);
}

std::string WebView::pageAddress() const {
  return fmt::format("http://127.0.0.1:{}/", server_->port());
}

void WebView::announce(std::chrono::milliseconds life) {
  if (options_.announce) options_.announce(addressOf(gate_.issue(life, true)));
}

// Cookies are shared by every port of a host, so each window's name carries its own port.
std::string WebView::cookieName() const {
  return fmt::format("trovane-{}", port_.load());
}

// Only our own page may talk to us: the exact loopback host (no DNS rebinding), and past the
// launch, the session cookie. All of it shows in the head. A request that comes before the port
// is published cannot match and is refused.
int WebView::admit(const httpd::Request& head) const {
  std::string origin = fmt::format("127.0.0.1:{}", port_.load());
  if (head.header("host") != origin) return 403;
  if (head.path == "/launch") {
    if (head.method != "GET") return 405;
    std::string length = head.header("content-length");
    return length.empty() || length == "0" ? 0 : 400;
  }
  if (!hasSession(head)) return 403;
  if (head.path == "/call") {
    if (head.method != "POST") return 404;
    // A page of another origin that learnt the cookie still cannot call in.
    if (head.hasHeader("origin") && head.header("origin") != "http://" + origin) return 403;
    std::string site = head.header("sec-fetch-site");
    if (!site.empty() && site != "same-origin") return 403;
    return 0;
  }
  if ((head.path == "/" || head.path == "/events") && head.method == "GET") return 0;
  if (head.path.starts_with("/fonts/") && head.method == "GET") {
    // Asked for by our page's style sheet, and by nobody else.
    std::string site = head.header("sec-fetch-site");
    return site.empty() || site == "same-origin" ? 0 : 403;
  }
  return 404;
}

httpd::Response WebView::handleLaunch(const httpd::Request& req) {
  std::string_view query = req.query;
  if (!query.starts_with("code=") || !gate_.redeem(query.substr(5))) {
    httpd::Response r = status(403);
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = "Эта ссылка одноразовая: она уже открыта или устарела. Запустите программу ещё раз.\n";
    return r;
  }
  // The page comes with this answer, which spares the browser a second navigation; its bridge
  // takes the used code out of the address bar and the history at once. (A redirect to "/"
  // would not do: a launch file is another site, and a browser does not send a SameSite=Strict
  // cookie along a redirect chain that such a site began.)
  httpd::Response r = pageResponse();
  r.headers.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                                   cookieName(), gate_.session()));
  return r;
}

bool WebView::hasSession(const httpd::Request& req) const {
  std::optional<std::string> value = req.cookie(cookieName());
  return value && sameSecret(*value, gate_.session());
}

}  // namespace trovane
