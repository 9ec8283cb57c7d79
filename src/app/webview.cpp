#include "app/webview.h"

#include <fmt/format.h>

#include <charconv>
#include <future>

#include "base/crypto.h"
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

std::string randomToken() {
  uint8_t bytes[32];
  randomBytes(bytes);
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compares without stopping at the first difference, so timing tells nothing about a secret.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

std::string typeError(size_t index, std::string_view want) {
  return fmt::format("argument {}: {} expected", index + 1, want);
}

}  // namespace

namespace bridge {

template <>
ErrorOr<std::string> decode<std::string>(const json::Value& v, size_t index) {
  if (const std::string* s = v.string()) return *s;
  return Fail(Error(typeError(index, "string")));
}

template <>
ErrorOr<bool> decode<bool>(const json::Value& v, size_t index) {
  if (const bool* b = v.boolean()) return *b;
  return Fail(Error(typeError(index, "bool")));
}

template <>
ErrorOr<int64_t> decode<int64_t>(const json::Value& v, size_t index) {
  if (auto n = v.asInt()) return *n;
  return Fail(Error(typeError(index, "integer")));
}

template <>
ErrorOr<json::Value> decode<json::Value>(const json::Value& v, size_t) {
  return v;
}

}  // namespace bridge

std::string bridgeScript(const std::vector<std::string>& names, uint64_t load, uint64_t from) {
  json::Array list;
  for (const auto& n : names) list.emplace_back(n);
  // The page lives at "/"; the session cookie goes with every request of its own origin.
  // The event stream starts at the first event sent after the page was served (for the first
  // page, at the first event of all), however late it connects, so the page's calls need not
  // wait for it. Each call carries its number within this page load, so that the host runs
  // them in the order they were made. Host calls are applied by name, never evaluated as text.
  return fmt::format(R"JS((() => {{
  const base = location.pathname.replace(/[^/]*$/, "");
  const names = {};
  const load = {};
  const from = {};
  let calls = 0;
  const events = new EventSource(base + "events?from=" + from);
  events.onmessage = (e) => {{
    let m;
    try {{ m = JSON.parse(e.data); }} catch {{ return; }}
    if (typeof m.fn !== "string" || !m.fn.startsWith("__") || !Array.isArray(m.args)) return;
    const f = window[m.fn];
    if (typeof f !== "function") return;
    try {{ f(...m.args); }} catch (err) {{ console.error(err); }}
  }};
  events.addEventListener("close", () => {{ events.close(); window.close(); }});
  // The window's title bar follows the page's theme colour.
  window.__titleBar = (dark) => {{
    let meta = document.querySelector('meta[name="theme-color"]');
    if (!meta) {{
      meta = document.createElement("meta");
      meta.name = "theme-color";
      document.head.appendChild(meta);
    }}
    meta.content = dark ? "#000000" : "#ffffff";
  }};
  for (const name of names) {{
    window[name] = (...args) => {{
      const seq = ++calls;
      return fetch(base + "call", {{
        method: "POST",
        headers: {{ "Content-Type": "application/json" }},
        body: JSON.stringify({{ name, args, load, seq }}),
        cache: "no-store",
      }})
        .then((r) => r.json())
        .then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    }};
  }}
}})();)JS",
                     json::writeCompact(json::Value(std::move(list))), load, from);
}

std::string injectScript(const std::string& html, const std::string& script) {
  std::string lower = asciiLower(html);
  std::string tag = "<script>" + script + "</script>";
  size_t head = lower.find("<head");
  if (head != std::string::npos && (lower[head + 5] == '>' || lower[head + 5] == ' ')) {
    size_t end = lower.find('>', head);
    if (end != std::string::npos) return html.substr(0, end + 1) + tag + html.substr(end + 1);
  }
  size_t first = lower.find("<script");
  if (first != std::string::npos) return html.substr(0, first) + tag + html.substr(first);
  return tag + html;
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

ErrorOr<std::unique_ptr<WebView>> WebView::Create(WindowOptions options) {
  std::optional<BrowserCommand> browser = TRY(FindBrowser(options.browser));
  std::unique_ptr<WebView> w(new WebView(std::move(options)));
  w->browser_ = std::move(browser);
  w->server_ =
      TRY(httpd::Server::Start([v = w.get()](const httpd::Request& r) { return v->handle(r); }));
  w->port_ = w->server_->port();
  return w;
}

WebView::WebView(WindowOptions options) : options_(std::move(options)), session_(randomToken()) {}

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
  if (browser_) {
    std::string address = launchAddress(options_.launchCodeLife);
    auto started = LaunchBrowser(*browser_, BrowserArguments(*browser_, address, options_));
    if (started)
      process_ = std::move(*started);
    else
      announce(options_.printedCodeLife);  // the user can still open it by hand
  } else {
    announce(options_.printedCodeLife);
  }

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
    renewPrintedCode();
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

std::string WebView::launchAddress(std::chrono::milliseconds life) {
  std::string code = randomToken();
  {
    std::lock_guard lock(cmu_);
    code_ = code;
    codeExpires_ = Clock::now() + life;
    printed_ = false;
  }
  return fmt::format("http://127.0.0.1:{}/launch?code={}", server_->port(), code);
}

std::string WebView::pageAddress() const {
  return fmt::format("http://127.0.0.1:{}/", server_->port());
}

void WebView::announce(std::chrono::milliseconds life) {
  if (!options_.announce) return;
  std::string address = launchAddress(life);
  {
    std::lock_guard lock(cmu_);
    printed_ = true;
  }
  options_.announce(address);
}

// A printed address whose code ran out before anyone came in would leave nothing to open.
void WebView::renewPrintedCode() {
  {
    std::lock_guard lock(cmu_);
    if (!printed_ || admitted_ || Clock::now() < codeExpires_) return;
  }
  announce(options_.printedCodeLife);
}

// Cookies are shared by every port of a host, so each window's name carries its own port.
std::string WebView::cookieName() const {
  return fmt::format("trovane-{}", port_.load());
}

int WebView::port() const {
  return server_->port();
}

httpd::Response WebView::handle(const httpd::Request& req) {
  // Only our own page may talk to us: the exact loopback host (no DNS rebinding), and past the
  // launch, the session cookie. A request that comes before the port is published cannot match
  // and is refused.
  std::string origin = fmt::format("127.0.0.1:{}", port_.load());
  if (req.header("host") != origin) return status(403);
  if (req.path == "/launch") return req.method == "GET" ? handleLaunch(req) : status(405);
  if (!hasSession(req)) return status(403);

  if (req.path == "/" && req.method == "GET") return pageResponse();
  if (req.path == "/events" && req.method == "GET") return handleEvents(req);
  if (req.path == "/call" && req.method == "POST") {
    // A page of another origin that learnt the cookie still cannot call in.
    if (req.hasHeader("origin") && req.header("origin") != "http://" + origin) return status(403);
    std::string site = req.header("sec-fetch-site");
    if (!site.empty() && site != "same-origin") return status(403);
    return handleCall(req);
  }
  return status(404);
}

httpd::Response WebView::handleLaunch(const httpd::Request& req) {
  std::string_view query = req.query;
  bool good = false;
  if (query.starts_with("code=")) {
    std::string_view code = query.substr(5);
    std::lock_guard lock(cmu_);
    if (!code_.empty() && Clock::now() < codeExpires_ && sameSecret(code, code_)) {
      code_.clear();  // once only
      admitted_ = true;
      good = true;
    }
  }
  if (!good) {
    httpd::Response r = status(403);
    r.headers = {{"Cache-Control", "no-store"}};
    r.body = "Эта ссылка одноразовая: она уже открыта или устарела. Запустите программу ещё раз.\n";
    return r;
  }
  // The address with the code leaves the browser's bar and history at once.
  httpd::Response r = status(303);
  r.headers = {
      {"Location", "/"},
      {"Set-Cookie",
       fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", cookieName(), session_)},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
  return r;
}

bool WebView::hasSession(const httpd::Request& req) const {
  std::optional<std::string> value = req.cookie(cookieName());
  return value && sameSecret(*value, session_);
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
