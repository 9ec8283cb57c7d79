// A window with test functions, for the browser tests of the bridge itself: it prints the page's
// address and serves until the page has gone.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/webview.h"

using namespace trovane;

int main() {
  // A call whose turn never comes would hold up the calls after it for the whole wait: long
  // enough here that a test sees it.
  auto made = WebView::Create({.browser = "none",
                               .announce =
                                   [](const std::string& url) {
                                     fmt::print("{}\n", url);
                                     std::fflush(stdout);
                                   },
                               .callWait = std::chrono::seconds(60)});
  if (!made) {
    fmt::print(stderr, "{}\n", made.error().text());
    return 1;
  }
  WebView& w = **made;
  std::atomic<int> calls{0};
  w.bind("count", [&] { return ++calls; });
  w.bind("join", [](std::string a, int64_t n) { return a + std::to_string(n); });
  // Notes the numbers it is called with, in the order the calls run.
  std::vector<int64_t> noted;
  w.bind("note", [&](int64_t n) { noted.push_back(n); });
  w.bind("noted", [&] {
    json::Array out(noted.begin(), noted.end());
    noted.clear();
    return json::Value(std::move(out));
  });
  // Emits `n` numbered events from `threads` threads; the numbers follow the emission order.
  // The emitters are joined when the window has closed, before it goes.
  std::vector<std::jthread> emitters;  // touched on the UI thread only
  w.bind("emitMany", [&](int64_t n, int64_t threads) {
    emitters.emplace_back([&w, n, threads](std::stop_token stop) {
      std::mutex order;
      int64_t next = 0;
      std::vector<std::jthread> all;
      for (int64_t t = 0; t < threads; ++t)
        all.emplace_back([&] {
          for (;;) {
            std::lock_guard lock(order);
            if (next == n || stop.stop_requested()) return;
            w.callPage("__ev", {json::Value(++next)});
          }
        });
    });
  });
  // Answered with the page: the mark as it was when the page was served.
  std::string mark = "none";
  w.bind("setMark", [&](std::string m) { mark = std::move(m); });
  w.bind("mark", [&] { return mark; });
  w.preload("mark");
  // Said before any page is there: the first page still hears it.
  w.callPage("__early", {json::Value("before the page")});
  w.setHTML(R"(<!doctype html><html><head><title>bridge</title></head><body>
<script>window.pageSawBridge = typeof count === "function";
window.__early = (text) => (window.early = text);</script></body></html>)");
  w.run();
  return 0;
}
