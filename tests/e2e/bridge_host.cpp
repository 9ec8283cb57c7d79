// A window with test functions, for the browser tests of the bridge itself: it prints the page's
// address and serves until the page has gone.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/webview.h"

using namespace trovane;

int main() {
  auto made = WebView::Create({.browser = "none", .announce = [](const std::string& url) {
                                 fmt::print("{}\n", url);
                                 std::fflush(stdout);
                               }});
  if (!made) {
    fmt::print(stderr, "{}\n", made.error().text());
    return 1;
  }
  WebView& w = **made;
  std::atomic<int> calls{0};
  w.bind("count", [&] { return ++calls; });
  w.bind("join", [](std::string a, int64_t n) { return a + std::to_string(n); });
  // Emits `n` numbered events from `threads` threads; the numbers follow the emission order.
  w.bind("emitMany", [&](int64_t n, int64_t threads) {
    std::thread([&w, n, threads] {
      std::mutex order;
      int64_t next = 0;
      std::vector<std::thread> all;
      for (int64_t t = 0; t < threads; ++t)
        all.emplace_back([&] {
          for (;;) {
            std::lock_guard lock(order);
            if (next == n) return;
            w.callPage("__ev", {json::Value(++next)});
          }
        });
      for (auto& t : all) t.join();
    }).detach();
  });
  w.setHTML(R"(<!doctype html><html><head><title>bridge</title></head><body>
<script>window.pageSawBridge = typeof count === "function";</script></body></html>)");
  w.run();
  return 0;
}
