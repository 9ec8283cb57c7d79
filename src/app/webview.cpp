#include "app/webview.h"

#include <fmt/format.h>

#include <charconv>
#include <future>

#include "base/text.h"

namespace trovane {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeptEvents = 10000;  // for streams that reconnect with Last-Event-ID
constexpr auto kTick = 250ms;          // how often the UI loop looks at the window
// A browser started for us that hands the page to another of its processes exits at once;
// its window may take a while to ask for the page.
constexpr auto kFirstConnection = 60s;

httpd::Response status(int code) {
  httpd::Response r;
  r.status = code;
  r.body = std::string(httpd::statusText(code));
  return r;
}

httpd::Response jsonResponse(const json::Value& v) {
  httpd::Response r;
  r.contentType = "application/json; charset=utf-8";
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = json::writeCompact(v);
  return r;
}

json::Value callAnswer(const ErrorOr<json::Value>& result) {
  if (result) return json::Object{{"ok", true}, {"value", *result}};
  return json::Object{{"ok", false}, {"error", result.error().text()}};
}

}  // namespace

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

void WebView::bindRaw(std::string name, size_t arity, Function fn) {
  std::lock_guard lock(bmu_);
  bindings_[std::move(name)] = Binding{arity, std::move(fn)};
}

void WebView::setHTML(std::string html) {
  std::lock_guard lock(bmu_);
  html_ = std::move(html);
}

void WebView::dispatch(std::function<void()> fn) {
  {
    std::lock_guard lock(qmu_);
    if (ended_) return;
    queue_.push_back(std::move(fn));
  }
  qcv_.notify_one();
}

void WebView::callPage(std::string fn, json::Array args) {
  std::string data =
      json::writeCompact(json::Object{{"fn", std::move(fn)}, {"args", std::move(args)}});
  dispatch([this, data = std::move(data)]() mutable { appendEvent(std::move(data)); });
}

void WebView::appendEvent(std::string data, std::string event) {
  {
    std::lock_guard lock(emu_);
    std::string msg = fmt::format("id: {}\n", nextSeq_++);
    if (!event.empty()) msg += fmt::format("event: {}\n", event);
    msg += fmt::format("data: {}\n\n", data);
    events_.push_back(std::move(msg));
    while (events_.size() > kKeptEvents) {
      events_.pop_front();
      ++firstSeq_;
    }
  }
  ecv_.notify_all();
}

void WebView::run() {
  if (browser_)
    openBrowser();
  else
    announce(options_.printedCodeLife);

  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait_for(lock, kTick, [&] { return !queue_.empty() || terminated_; });
      if (terminated_) break;
      if (!queue_.empty()) {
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

void WebView::endStreams() {
  {
    std::lock_guard lock(emu_);
    closing_ = true;
  }
  ecv_.notify_all();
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

int WebView::port() const {
  return server_->port();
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
  return 404;
}

// Past admit: every request here is our page's own.
httpd::Response WebView::handle(const httpd::Request& req) {
  if (req.path == "/launch") return handleLaunch(req);
  if (req.path == "/") return pageResponse();
  if (req.path == "/events") return handleEvents(req);
  return handleCall(req);
}

httpd::Response WebView::handleLaunch(const httpd::Request& req) {
  std::string_view query = req.query;
  if (!query.starts_with("code=") || !gate_.redeem(query.substr(5))) {
    httpd::Response r = status(403);
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = "Эта ссылка одноразовая: она уже открыта или устарела. Запустите программу ещё раз.\n";
    return r;
  }
  // The address with the code leaves the browser's bar and history at once. The page is opened
  // from here rather than by a redirect: a launch file is another site, and a browser does not
  // send a SameSite=Strict cookie along a redirect chain that such a site began.
  httpd::Response r;
  r.contentType = "text/html; charset=utf-8";
  r.headers = {
      {"Set-Cookie",
       fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), gate_.session())},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
  };
  r.body =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=/\"><title>trovane</title>"
      "<style>html{background:#000}</style></head></html>\n";
  return r;
}

bool WebView::hasSession(const httpd::Request& req) const {
  std::optional<std::string> value = req.cookie(cookieName());
  return value && sameSecret(*value, gate_.session());
}

httpd::Response WebView::pageResponse() {
  std::vector<std::string> names;
  std::string html;
  {
    std::lock_guard lock(bmu_);
    for (const auto& [name, b] : bindings_) names.push_back(name);
    html = html_;
  }
  uint64_t load, from;
  {
    std::lock_guard lock(omu_);
    load = ++pageLoads_;
  }
  {
    // The first page also gets what the host said before it was there, such as the title bar.
    std::lock_guard lock(emu_);
    from = load == 1 ? firstSeq_ : nextSeq_;
  }
  httpd::Response r;
  r.contentType = "text/html; charset=utf-8";
  r.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "font-src data:; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
  };
  r.body = injectScript(html, bridgeScript(names, load, from));
  return r;
}

httpd::Response WebView::handleCall(const httpd::Request& req) {
  auto body = json::parse(req.body);
  if (!body || !body->isObject()) return status(400);
  const json::Value* name = body->find("name");
  const json::Value* args = body->find("args");
  if (!name || !name->isString() || !args || !args->isArray()) return status(400);
  std::optional<int64_t> load, seq;
  if (const json::Value* v = body->find("load")) load = v->asInt();
  if (const json::Value* v = body->find("seq")) seq = v->asInt();

  auto promise = std::make_shared<std::promise<json::Value>>();
  std::future<json::Value> answer = promise->get_future();
  // The task holds the only reference: a task that never runs breaks the promise.
  auto task = [this, promise = std::move(promise), name = *name->string(), args = *args->array()] {
    Binding b;
    {
      std::lock_guard lock(bmu_);
      auto it = bindings_.find(name);
      if (it == bindings_.end()) {
        promise->set_value(callAnswer(Fail(Error(fmt::format("no function {}", quote(name))))));
        return;
      }
      b = it->second;
    }
    if (args.size() != b.arity) {
      promise->set_value(callAnswer(Fail(Error(kArgumentsMismatch))));
      return;
    }
    promise->set_value(callAnswer(b.fn(args)));
  };
  if (load && seq && *seq > 0) {
    // Calls travel on connections of their own and may arrive out of order: each waits for its
    // turn and is queued while the turn is held, so the UI thread runs them as the page made them.
    std::unique_lock lock(omu_);
    uint64_t& next = nextCall_.try_emplace(static_cast<uint64_t>(*load), 1).first->second;
    uint64_t mine = static_cast<uint64_t>(*seq);
    ocv_.wait_for(lock, options_.callWait, [&] { return next >= mine; });
    dispatch(std::move(task));
    next = std::max(next, mine + 1);
    lock.unlock();
    ocv_.notify_all();
  } else {
    dispatch(std::move(task));
  }
  try {
    return jsonResponse(answer.get());
  } catch (const std::future_error&) {
    return status(503);  // the window closed before the call could run
  }
}

httpd::Response WebView::handleEvents(const httpd::Request& req) {
  // The stream's place in the log is taken now, before the page learns that it is open, so
  // nothing the host sends after that can be missed.
  uint64_t cursor;
  {
    std::lock_guard lock(emu_);
    cursor = nextSeq_;
    // A stream that reconnects goes on after the last event it got; a new one starts where its
    // page says.
    auto number = [](std::string_view text) -> std::optional<uint64_t> {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
      return n;
    };
    auto last = number(req.header("last-event-id"));
    std::string_view query = req.query;
    auto from = query.starts_with("from=") ? number(query.substr(5)) : std::nullopt;
    if (last && *last < nextSeq_)
      cursor = std::max(*last + 1, firstSeq_);
    else if (from && *from <= nextSeq_)
      cursor = std::max(*from, firstSeq_);
    // A page that connects after the end still learns that it should close.
    if (closeSeq_) cursor = std::min(cursor, *closeSeq_);
    ++liveStreams_;
    everConnected_ = true;
  }
  // Counts the stream as gone however the response ends, also when it never starts.
  struct Live {
    WebView* w;
    ~Live() {
      {
        std::lock_guard lock(w->emu_);
        if (--w->liveStreams_ == 0) w->streamsGoneAt_ = Clock::now();
      }
      w->ecv_.notify_all();
    }
  };
  auto live = std::shared_ptr<Live>(new Live{this});

  httpd::Response r;
  r.contentType = "text/event-stream; charset=utf-8";
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  r.stream = [this, cursor, live](httpd::Exchange& s) mutable {
    if (!s.write("retry: 1000\n\n")) return;
    for (;;) {
      std::string out;
      bool closing = false, finished = false;
      {
        std::unique_lock lock(emu_);
        ecv_.wait_for(lock, 1s, [&] { return nextSeq_ > cursor || closing_; });
        cursor = std::max(cursor, firstSeq_);
        for (uint64_t seq = cursor; seq < nextSeq_; ++seq) out += events_[seq - firstSeq_];
        cursor = nextSeq_;
        closing = closing_;
        finished = closeSeq_ && cursor > *closeSeq_;
      }
      if (!out.empty()) {
        if (!s.write(out) || finished) return;
      } else if (closing) {
        return;
      } else if (!s.write(": ping\n\n")) {  // finds a page that has gone away
        return;
      }
    }
  };
  return r;
}

}  // namespace trovane
