// The web window: the server its page is served from, the UI loop, and when the window counts
// as closed. Who may come in is in webview_launch.cpp, the bridge in webview_bridge.cpp and the
// event stream in webview_events.cpp.
#include "app/webview.h"

#include <fmt/format.h>

namespace trovane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 250ms;  // how often the UI loop looks at the window
// A browser started for us that hands the page to another of its processes exits at once;
// its window may take a while to ask for the page.
constexpr auto kFirstConnection = 60s;

}  // namespace

httpd::Response WebView::status(int code) {
  httpd::Response r;
  r.status = code;
  r.body = std::string(httpd::statusText(code));
  return r;
}

ErrorOr<std::unique_ptr<WebView>> WebView::Create(WindowOptions options) {
  std::optional<BrowserCommand> browser = TRY(FindBrowser(options.browser));
  std::unique_ptr<WebView> w(new WebView(std::move(options)));
  w->browser_ = std::move(browser);
  // Who asks is known from the head: a caller without the cookie never gets to send a body.
  w->server_ = TRY(httpd::Server::Start(
      [v = w.get()](const httpd::Request& r) { return v->handle(r); },
      {.admit = [v = w.get()](const httpd::Request& head) { return v->admit(head); }}));
  w->port_ = w->server_->port();
  return w;
}

WebView::WebView(WindowOptions options) : options_(std::move(options)), gate_(options_.launchDir) {}

WebView::~WebView() {
  endStreams();
  if (server_) server_->stop();
  if (process_ && process_->running()) process_->kill();
}

void WebView::dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(qmu_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_one();
}

void WebView::whenSettled(std::function<void()> fn, std::chrono::milliseconds settle) {
  std::lock_guard lock(qmu_);
  settled_ = std::move(fn);
  settle_ = settle;
}

void WebView::settleWithin(int settles) {
  std::lock_guard lock(qmu_);
  auto at = Clock::now() + settle_ * settles;
  if (!settleAt_ || at < *settleAt_) settleAt_ = at;
}

void WebView::run() {
  settleWithin(5);
  if (browser_)
    openBrowser();
  else
    announce(options_.printedCodeLife);

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(qmu_);
      auto wake = Clock::now() + kTick;
      if (settled_ && *settleAt_ < wake) wake = *settleAt_;
      qcv_.wait_until(lock, wake, [&] { return !queue_.empty() || terminated_; });
      if (terminated_) break;
      if (settled_ && Clock::now() >= *settleAt_) {
        task = std::exchange(settled_, nullptr);
      } else if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (task) {
      task();
      continue;
    }
    if (windowClosed()) break;
    // A printed address whose code ran out before anyone came in would leave nothing to open.
    if (gate_.lapse()) announce(options_.printedCodeLife);
  }

  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(qmu_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();  // callers waiting for these get "unavailable"

  // Ask the page to close its window, give the browser a moment, then make sure it is gone.
  appendEvent("{}", "close");
  {
    std::lock_guard lock(emu_);
    closeSeq_ = nextSeq_ - 1;
  }
  auto until = Clock::now() + 3s;
  {
    std::unique_lock lock(emu_);
    ecv_.wait_until(lock, until, [&] { return liveStreams_ == 0; });
  }
  endStreams();
  while (process_ && process_->running() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  if (process_ && process_->running()) process_->kill();
}

void WebView::terminate() {
  {
    std::lock_guard lock(qmu_);
    terminated_ = true;
  }
  qcv_.notify_all();
}

bool WebView::windowClosed() {
  auto now = Clock::now();
  bool browserGone = false;
  if (process_ && !process_->running()) {
    if (!browserGoneAt_) browserGoneAt_ = now;
    browserGone = true;
  }
  std::lock_guard lock(emu_);
  if (liveStreams_ > 0) return false;
  if (everConnected_) return browserGone || now - streamsGoneAt_ >= options_.closeAfter;
  return browserGone && now - *browserGoneAt_ >= kFirstConnection;
}

int WebView::port() const {
  return server_->port();
}

// Past admit: every request here is our page's own.
httpd::Response WebView::handle(const httpd::Request& req) {
  if (req.path == "/launch") return handleLaunch(req);
  if (req.path == "/") return pageResponse();
  if (req.path == "/events") return handleEvents(req);
  if (req.method == "GET") return fileResponse(req.path);
  return handleCall(req);
}

}  // namespace trovane
