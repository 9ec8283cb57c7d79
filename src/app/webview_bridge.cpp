// The bridge between the page and the host: the host's functions bound by name, arguments
// decoded by position, the page served with the script that defines its functions, and the
// page's calls, run on the UI thread in the order the page made them.
#include <fmt/format.h>

#include <future>

#include "app/webview.h"
#include "base/text.h"

namespace trovane {

namespace {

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

std::string bridgeScript(const std::vector<std::string>& names, uint64_t load, uint64_t from,
                         const json::Object& early) {
  json::Array list;
  for (const auto& n : names) list.emplace_back(n);
  // Inside a script element, so "</script>" in a text must not end it.
  auto inScript = [](const json::Value& v) {
    return json::write(v, {.layout = json::Layout::Compact, .escapeHTML = true});
  };
  // The page lives at "/"; the session cookie goes with every request of its own origin.
  // The event stream starts at the first event sent after the page was served (for the first
  // page, at the first event of all), however late it connects, so the page's calls need not
  // wait for it. Each call carries its number within this page load, so that the host runs
  // them in the order they were made. Host calls are applied by name, never evaluated as text.
  // A page that came with the launch answer drops the used code from the address bar and the
  // history at once.
  return fmt::format(R"JS((() => {{
  const base = location.pathname.replace(/[^/]*$/, "");
  if (location.search) history.replaceState(null, "", base);
  const names = {};
  const load = {};
  const from = {};
  const early = {};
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
  // The host is gone for good when its stream stays down for 3 seconds (it retries every
  // second) and a request cannot even connect; the page is then told once, by __gone.
  let downSince = 0;
  let gone = false;
  const watch = () => {{
    if (gone || events.readyState === EventSource.OPEN) {{ downSince = 0; return; }}
    if (events.readyState !== EventSource.CLOSED && Date.now() - downSince < 3000) {{
      setTimeout(watch, 500);
      return;
    }}
    fetch(base + "call", {{ method: "POST", body: "{{}}", cache: "no-store" }}).then(
      () => setTimeout(watch, 1000),
      () => {{
        gone = true;
        events.close();
        if (typeof window.__gone === "function") window.__gone();
      }},
    );
  }};
  events.onerror = () => {{
    if (downSince || gone) return;
    downSince = Date.now();
    setTimeout(watch, 500);
  }};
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
      // Answered with the page; it takes no number, so the host's count of calls stays whole.
      if (Object.hasOwn(early, name) && !args.length) {{
        const r = early[name];
        delete early[name];
        return r.ok ? Promise.resolve(r.value) : Promise.reject(r.error);
      }}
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
                     inScript(json::Value(std::move(list))), load, from,
                     inScript(json::Value(early)));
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

namespace {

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

void WebView::bindRaw(std::string name, size_t arity, Function fn) {
  std::lock_guard lock(bmu_);
  bindings_[std::move(name)] = Binding{arity, std::move(fn)};
}

void WebView::setHTML(std::string html) {
  std::lock_guard lock(bmu_);
  html_ = std::move(html);
}

void WebView::addFile(std::string path, std::string contentType, std::string body) {
  std::lock_guard lock(bmu_);
  files_[std::move(path)] = File{std::move(contentType), std::move(body)};
}

void WebView::preload(std::string name) {
  std::lock_guard lock(bmu_);
  preloads_.push_back(std::move(name));
}

void WebView::callPage(std::string fn, json::Array args) {
  std::string data =
      json::writeCompact(json::Object{{"fn", std::move(fn)}, {"args", std::move(args)}});
  dispatch([this, data = std::move(data)]() mutable { appendEvent(std::move(data)); });
}

httpd::Response WebView::pageResponse() {
  std::vector<std::string> names, preloads;
  std::string html;
  {
    std::lock_guard lock(bmu_);
    for (const auto& [name, b] : bindings_) names.push_back(name);
    html = html_;
    preloads = preloads_;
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
  // Taken after the stream's start: what changes after this answer still reaches the page as an
  // event. A host too busy to answer in time leaves the page to ask itself.
  json::Object early;
  for (const auto& name : preloads) {
    std::future<json::Value> answer = submit(name, {});
    if (answer.wait_for(options_.callWait) != std::future_status::ready) continue;
    try {
      early.emplace(name, answer.get());
    } catch (const std::future_error&) {
      // the window closed first
    }
  }
  httpd::Response r;
  r.contentType = "text/html; charset=utf-8";
  r.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "font-src 'self'; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
  };
  r.body = injectScript(html, bridgeScript(names, load, from, early));
  if (load == 1) settleWithin(1);
  return r;
}

httpd::Response WebView::fileResponse(const std::string& path) {
  httpd::Response r;
  {
    std::lock_guard lock(bmu_);
    auto it = files_.find(path);
    if (it == files_.end()) return status(404);
    r.contentType = it->second.contentType;
    r.body = it->second.body;
  }
  // The bytes are the build's own; the port, and so the address, is new with every window.
  r.headers = {{"Cache-Control", "private, max-age=86400"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

std::future<json::Value> WebView::submit(std::string name, json::Array args) {
  auto promise = std::make_shared<std::promise<json::Value>>();
  std::future<json::Value> answer = promise->get_future();
  // The task holds the only reference: a task that never runs breaks the promise.
  dispatch([this, promise = std::move(promise), name = std::move(name), args = std::move(args)] {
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
  });
  return answer;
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

  std::future<json::Value> answer;
  if (load && seq && *seq > 0) {
    // Calls travel on connections of their own and may arrive out of order: each waits for its
    // turn and is queued while the turn is held, so the UI thread runs them as the page made them.
    std::unique_lock lock(omu_);
    uint64_t& next = nextCall_.try_emplace(static_cast<uint64_t>(*load), 1).first->second;
    uint64_t mine = static_cast<uint64_t>(*seq);
    ocv_.wait_for(lock, options_.callWait, [&] { return next >= mine; });
    answer = submit(*name->string(), *args->array());
    next = std::max(next, mine + 1);
    lock.unlock();
    ocv_.notify_all();
  } else {
    answer = submit(*name->string(), *args->array());
  }
  try {
    return jsonResponse(answer.get());
  } catch (const std::future_error&) {
    return status(503);  // the window closed before the call could run
  }
}

}  // namespace trovane
