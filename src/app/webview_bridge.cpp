// The page's side of the bridge: arguments decoded by position, and the script that defines the
// page's functions and applies the host's calls.
#include <fmt/format.h>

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

}  // namespace trovane
