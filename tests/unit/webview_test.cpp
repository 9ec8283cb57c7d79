/*
 * Drives a window's local HTTP server with hand-written requests and checks the answers, the bound
 * functions and the event stream. The shared fixture trades a launch code for a session cookie and
 * binds small recording functions; start() then runs the UI loop on a thread of its own, where
 * page calls are carried out. Requests come from the test's threads, so what a bound function
 * leaves for the test to read sits in an atomic or behind a mutex. Tests of startup order use the
 * window before start() or without the cookie. The POSIX part launches a shell script as the
 * browser and inspects the files and arguments it is given. A few plain functions on text are
 * checked by table.
 */
#include "app/webview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "os/env.h"
#include "os/files.h"
#include "os/tempdir.h"
#include "raw_http.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#endif

namespace trovane {
namespace {

using namespace std::chrono_literals;

using testing::RawResponse;
using testing::sendRaw;

// `extra` goes in verbatim between Host and Content-Type, so every header line in it must bring
// its own \r\n. Content-Length is always sent, as 0 for an empty body, and comes from the body's
// real size.
std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& body = {}, const std::string& extra = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The value of the answer's head field `name`, or empty.
std::string field(const RawResponse& r, const std::string& name) {
  // The leading \r\n ties the match to the start of a header line, so a name that is the tail of a
  // longer one does not match. The case must be the same as the server's.
  size_t at = r.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the \r\n before the name and the ": " after it, four characters in all. If the value
  // ends the head without a \r\n, the length below becomes huge and substr stops at the end of the
  // text.
  at += name.size() + 4;
  return r.head.substr(at, r.head.find("\r\n", at) - at);
}

// Opens a launch address as a browser would, on `port` with its Host.
RawResponse openLaunch(int port, const std::string& address) {
  std::string target = address.substr(address.find('/', 7));
  return sendRaw(port, request("GET", target, "127.0.0.1:" + std::to_string(port)));
}

// A window without a browser whose UI loop runs on a thread of its own, with the session
// cookie that a launch code gave (unless `admit` is false).
struct Window {
  std::unique_ptr<WebView> w;
  std::thread ui;
  // `host` is the exact Host value the server expects. `cookie` is a whole header line with its
  // \r\n, ready to pass as `extra`; without `admit` it stays empty and own() sends no cookie.
  std::string host, cookie;
  // Raised on the UI thread and read by the test's thread, hence atomic.
  std::atomic<int> calls{0};

  // The launch here is answered before start(), so it relies on the server listening once Create
  // has returned, with no UI loop running yet.
  explicit Window(WindowOptions options = {}, bool admit = true) {
    if (options.browser.empty()) options.browser = "none";
    auto made = WebView::Create(std::move(options));
    EXPECT_TRUE(made.has_value());
    w = std::move(*made);
    host = "127.0.0.1:" + std::to_string(w->port());
    if (admit) {
      RawResponse admitted = openLaunch(w->port(), w->launchAddress(10s));
      EXPECT_EQ(admitted.status, 200);
      std::string set = field(admitted, "Set-Cookie");
      // Keeps the part before the first ';', so "n=v; Path=/; HttpOnly" becomes the header line
      // "Cookie: n=v".
      cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
    }
    // Returns the new total, so the first call that gets through answers 1. Tests use that to show
    // that refused calls did not run.
    w->bind("count", [this] { return ++calls; });
    // Three parameter types let a test see decoding by position: "a", 7, true gives "a:7:yes".
    w->bind("join", [](std::string a, int64_t n, bool flag) {
      return a + ":" + std::to_string(n) + (flag ? ":yes" : ":no");
    });
    w->bind("onUI", [this] { return uiThread == std::this_thread::get_id(); });
    w->bind("note", [this](std::string what) {
      std::lock_guard lock(mu);
      noted.push_back(what);
    });
    // The text page() marks the page's own script, so tests can recognise the page and see what
    // was put before it.
    w->setHTML("<!doctype html><html><head><title>t</title><script>page()</script></head></html>");
  }
  void start() {
    ui = std::thread([this] {
      // Set on the new thread before run(), so that work done by the loop finds it filled in.
      uiThread = std::this_thread::get_id();
      w->run();
    });
  }
  ~Window() {
    // Ends the loop before the join, which would otherwise wait forever. A test may already have
    // terminated the window or joined `ui`, so terminate() has to bear a second call and the join
    // is conditional.
    w->terminate();
    if (ui.joinable()) ui.join();
  }
  // A request of the window's own page, cookie included.
  std::string own(const std::string& method, const std::string& target,
                  const std::string& body = {}) const {
    return request(method, target, host, body, cookie);
  }
  RawResponse get(const std::string& target) { return sendRaw(w->port(), own("GET", target)); }
  RawResponse call(const std::string& body, const std::string& extra = {}) {
    // Headers in `extra` follow the cookie line, so a call can add Origin or Sec-Fetch-Site and
    // still be the page's own.
    return sendRaw(w->port(), request("POST", "/call", host, body, cookie + extra));
  }
  // Until start() this is the id of no thread, so a comparison with a running thread's id is
  // false.
  std::thread::id uiThread;
  // Guards `noted`, which the UI thread fills and the test reads.
  std::mutex mu;
  std::vector<std::string> noted;
};

TEST(WebView, LaunchCodeOpensThePageOnceWithinItsTime) {
  Window win;
  win.start();
  std::string address = win.w->launchAddress(10s);
  EXPECT_TRUE(address.starts_with(win.w->pageAddress() + "launch?code="));
  // The 12 is the length of "launch?code=" and the 64 that of the code.
  EXPECT_EQ(address.size(), win.w->pageAddress().size() + 12 + 64);

  RawResponse first = openLaunch(win.w->port(), address);
  // The answer is the page itself, with the bridge, which drops the code from the address.
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("page()"), std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"(history.replaceState(null, "", base))"), std::string::npos);
  EXPECT_EQ(field(first, "Cache-Control"), "no-store");
  std::string set = field(first, "Set-Cookie");
  std::string cookie = set.substr(0, set.find(';'));
  EXPECT_EQ(set, cookie + "; Path=/; HttpOnly; SameSite=Strict");
  // Cuts the 8 characters of "Cookie: " from the front and the \r\n from the end. The
  // constructor's launch and this one must give the same cookie, or a second tab would shut out
  // the first.
  EXPECT_EQ(cookie, win.cookie.substr(8, win.cookie.size() - 10)) << "one session per window";
  RawResponse page =
      sendRaw(win.w->port(), request("GET", "/", win.host, {}, "Cookie: " + cookie + "\r\n"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("page()"), std::string::npos);

  RawResponse again = openLaunch(win.w->port(), address);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(field(again, "Set-Cookie"), "");
  EXPECT_NE(again.body.find("одноразовая"), std::string::npos);

  // A code runs out, and a newer one voids the one before.
  std::string expired = win.w->launchAddress(1ms);
  // Far longer than the 1 ms life, so the 403 below does not hang on timer precision.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openLaunch(win.w->port(), expired).status, 403);
  std::string replaced = win.w->launchAddress(10s);
  // Asking again is what voids `replaced`: its own 10 s are not over, so its 403 comes from the
  // newer code and not from time.
  std::string newer = win.w->launchAddress(10s);
  EXPECT_EQ(openLaunch(win.w->port(), replaced).status, 403);

  std::string good = newer.substr(newer.find('/', 7));
  std::string wrong = good;
  // Picks a letter that differs from the present one whatever that is, so the wrong code cannot
  // turn out to be the right one.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  // `good` holds the live code, so the rows for host and method fail for that one reason. The live
  // code has to survive every row, because it is opened after the loop.
  struct Case {
    const char* what;
    std::string method, target, host;
    int status;
  } cases[] = {
      {"wrong code", "GET", wrong, win.host, 403},
      {"short code", "GET", good.substr(0, good.size() - 1), win.host, 403},
      {"no code", "GET", "/launch", win.host, 403},
      {"empty code", "GET", "/launch?code=", win.host, 403},
      {"another host", "GET", good, "localhost:" + std::to_string(win.w->port()), 403},
      {"another method", "POST", good, win.host, 405},
  };
  for (const auto& c : cases) {
    RawResponse r = sendRaw(win.w->port(), request(c.method, c.target, c.host));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(field(r, "Set-Cookie"), "") << c.what;
  }
  // None of those used the code up.
  EXPECT_EQ(openLaunch(win.w->port(), newer).status, 200);
}

TEST(WebView, RejectsForeignRequestsAndRunsNothing) {
  Window win;
  win.start();
  std::string body = R"({"name":"count","args":[]})";
  // find() counts from the start of the line, so the 8 characters of "Cookie: " are taken off
  // again to get the length of the name.
  std::string name = win.cookie.substr(8, win.cookie.find('=') - 8);
  std::string value = win.cookie.substr(win.cookie.find('=') + 1, 64);
  std::string wrongValue = value;
  wrongValue[0] = wrongValue[0] == 'a' ? 'b' : 'a';
  // A name ending in the next port number, to be sent with the right value, so that the name alone
  // is wrong.
  std::string otherPort = "trovane-" + std::to_string(win.w->port() + 1);
  // Each row spoils one thing in a call that would otherwise run; `body` is valid throughout, so a
  // 403 cannot come from its content.
  struct Case {
    const char* what;
    std::string target, host, extra;
  } cases[] = {
      {"no cookie", "/call", win.host, ""},
      {"wrong cookie", "/call", win.host, "Cookie: " + name + "=" + wrongValue + "\r\n"},
      {"another window's cookie", "/call", win.host, "Cookie: " + otherPort + "=" + value + "\r\n"},
      {"cookie cut short", "/call", win.host, "Cookie: " + name + "=" + value.substr(1) + "\r\n"},
      {"another host name", "/call", "localhost:" + std::to_string(win.w->port()), win.cookie},
      {"another port", "/call", "127.0.0.1:1", win.cookie},
      {"rebound name", "/call", "attacker.example", win.cookie},
      {"cross-origin page", "/call", win.host, win.cookie + "Origin: http://attacker.example\r\n"},
      {"cross-site fetch", "/call", win.host, win.cookie + "Sec-Fetch-Site: cross-site\r\n"},
  };
  for (const auto& c : cases) {
    RawResponse r = sendRaw(win.w->port(), request("POST", c.target, c.host, body, c.extra));
    EXPECT_EQ(r.status, 403) << c.what;
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << c.what;
  }
  // No font was added to this window, so 403 instead of 404 shows that the cookie is checked
  // before the path is looked up. With the cookie, an unknown path gives 404, as below.
  for (const char* target : {"/", "/events", "/fonts/a.woff2"})
    EXPECT_EQ(sendRaw(win.w->port(), request("GET", target, win.host)).status, 403) << target;
  // The address of old, with its secret in the path, is gone even for the page's own cookie.
  std::string token(64, 'a');
  EXPECT_EQ(win.get("/" + token + "/").status, 404);
  EXPECT_EQ(sendRaw(win.w->port(), win.own("POST", "/" + token + "/call", body)).status, 404);
  EXPECT_EQ(win.calls, 0);

  // The counterpart of the refused rows: an Origin and a fetch site that match are let through.
  // The value 1 confirms that this is the first call to reach the counter.
  RawResponse ok =
      win.call(body, "Origin: http://" + win.host + "\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"value":1})");
  EXPECT_EQ(ok.head.find("Access-Control"), std::string::npos);
}

TEST(WebView, APrintedAddressIsRenewedUntilSomeoneComesIn) {
  // Declared before the window, with `printed`, so that both outlive it: the announce function
  // uses them for as long as the window may call it.
  std::mutex mu;
  std::vector<std::string> printed;
  Window win({.announce =
                  [&](const std::string& address) {
                    std::lock_guard lock(mu);
                    printed.push_back(address);
                  },
              .printedCodeLife = 300ms},
             false);
  auto count = [&] {
    std::lock_guard lock(mu);
    return printed.size();
  };
  win.start();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Must stop the test on failure, since printed[1] is read next.
  ASSERT_GE(count(), 2u);
  std::string first;
  {
    std::lock_guard lock(mu);
    EXPECT_NE(printed[0], printed[1]);
    first = printed[0];
  }
  // The second address has been printed by now, which voids the first, and the first one's 300 ms
  // are also running out or over.
  EXPECT_EQ(openLaunch(win.w->port(), first).status, 403);
  // The newest code opens the page. On a slow machine it may run out between being printed and
  // being used; then a newer one is printed, and that one is tried.
  int status = 0;
  // How many addresses there were at the last try. With two printed, the second is tried and this
  // becomes 2; after a 403 the loop sleeps until a third appears, so no address is sent twice.
  size_t tried = 0;
  until = std::chrono::steady_clock::now() + 10s;
  while (status != 200 && std::chrono::steady_clock::now() < until) {
    std::string fresh;
    {
      // The lock ends with this block, before the request or the sleep, so that the next address
      // can be announced meanwhile.
      std::lock_guard lock(mu);
      if (printed.size() > tried) {
        tried = printed.size();
        fresh = printed.back();
      }
    }
    if (fresh.empty()) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    status = openLaunch(win.w->port(), fresh).status;
    EXPECT_TRUE(status == 200 || status == 403) << status;
  }
  ASSERT_EQ(status, 200);
  size_t seen = count();
  // More than three times the code's life of 300 ms, enough for further renewals to show if they
  // went on.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(), seen) << "nothing more is printed once a browser is in";
}

TEST(WebView, CallsDecodeArgumentsByPositionOnTheUIThread) {
  Window win;
  win.start();
  // Answers are compared as whole text, so the order of the keys counts: "error" before "ok"
  // before "value". The argument named in an error is counted from 1.
  struct Case {
    std::string body, answer;
  } cases[] = {
      {R"({"name":"join","args":["a",7,true]})", R"({"ok":true,"value":"a:7:yes"})"},
      {R"({"name":"join","args":["a",7]})",
       R"({"error":"function arguments mismatch","ok":false})"},
      {R"({"name":"join","args":["a",7,true,1]})",
       R"({"error":"function arguments mismatch","ok":false})"},
      {R"({"name":"count","args":[1]})", R"({"error":"function arguments mismatch","ok":false})"},
      {R"({"name":"join","args":[1,7,true]})",
       R"({"error":"argument 1: string expected","ok":false})"},
      {R"({"name":"onUI","args":[]})", R"({"ok":true,"value":true})"},
      {R"({"name":"nope","args":[]})", R"({"error":"no function \"nope\"","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(win.call(c.body).body, c.answer) << c.body;
  // The table calls "count" with an argument too many; a mismatch must be found before the
  // function runs, not after.
  EXPECT_EQ(win.calls, 0);
  EXPECT_EQ(win.call("not json").status, 400);
}

TEST(WebView, PageGetsTheBridgeBeforeItsOwnScript) {
  Window win;
  win.start();
  RawResponse r = win.get("/");
  ASSERT_EQ(r.status, 200);
  // The names are expected in sorted order, not as bound: the fixture binds "onUI" before "note".
  size_t bridge = r.body.find(R"(["count","join","note","onUI"])");
  size_t own = r.body.find("page()");
  ASSERT_NE(bridge, std::string::npos);
  // The page's script runs as soon as it is parsed, so the bridge has to stand earlier in the text
  // for page() to use bound functions.
  EXPECT_LT(bridge, own);
  EXPECT_NE(r.head.find("frame-ancestors 'none'"), std::string::npos);
}

TEST(WebView, ServesItsFilesToItsOwnPageAlone) {
  Window win;
  win.w->addFile("/fonts/a.woff2", "font/woff2", "wOF2 bytes");
  win.start();
  RawResponse ok = win.get("/fonts/a.woff2");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "wOF2 bytes");
  EXPECT_EQ(field(ok, "Content-Type"), "font/woff2");
  // A browser may keep the file for a day, unlike the launch answer, which is "no-store" because
  // it sets the cookie.
  EXPECT_EQ(field(ok, "Cache-Control"), "private, max-age=86400");
  // A site does not include the port, so a page from another port of this machine comes as
  // "same-site" and has to be refused like a cross-site one. A POST to a file gives 404 here,
  // where the launch path answers 405.
  struct Case {
    const char* what;
    std::string method, target, host, extra;
    int status;
  } cases[] = {
      {"no cookie", "GET", "/fonts/a.woff2", win.host, "", 403},
      {"another host name", "GET", "/fonts/a.woff2", "localhost:" + std::to_string(win.w->port()),
       win.cookie, 403},
      {"a page of another port", "GET", "/fonts/a.woff2", win.host,
       win.cookie + "Sec-Fetch-Site: same-site\r\n", 403},
      {"a page of another site", "GET", "/fonts/a.woff2", win.host,
       win.cookie + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"our page", "GET", "/fonts/a.woff2", win.host,
       win.cookie + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"a file that is not there", "GET", "/fonts/b.woff2", win.host, win.cookie, 404},
      {"a file elsewhere", "GET", "/a.woff2", win.host, win.cookie, 404},
      {"another method", "POST", "/fonts/a.woff2", win.host, win.cookie, 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendRaw(win.w->port(), request(c.method, c.target, c.host, {}, c.extra)).status,
              c.status)
        << c.what;
}

TEST(WebView, APreloadedAnswerComesWithThePage) {
  // The short callWait bounds how long a page is held for its preloaded answer; the first request
  // below uses up all of it, as no loop is running.
  Window win({.callWait = 300ms});
  std::atomic<int> runs = 0;
  win.w->bind("snapshot", [&] {
    ++runs;
    return json::Value(json::Object{{"text", "</script><b>"},
                                    {"onUI", win.uiThread == std::this_thread::get_id()}});
  });
  win.w->preload("snapshot");
  // Before the UI loop runs, the page comes without the answer once the wait is over.
  RawResponse early = win.get("/");
  ASSERT_EQ(early.status, 200);
  EXPECT_NE(early.body.find("const early = {};"), std::string::npos);
  win.start();
  RawResponse page = win.get("/");
  ASSERT_EQ(page.status, 200);
  // Run on the UI thread, and written so that no text in it ends the script.
  EXPECT_NE(page.body.find(R"(const early = {"snapshot":{"ok":true,"value":{"onUI":true,)"
                           R"("text":"\u003c/script\u003e\u003cb\u003e"}}};)"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("</script><b>"), std::string::npos);
  // The early page's call stays queued when its wait ends. It runs once the loop starts, ahead of
  // the second page's call, which makes 1 + 1 = 2.
  EXPECT_EQ(runs, 2) << "once for each page served, the first late";
}

TEST(WebView, WorkThatCanWaitStartsOnceTheFirstPageHasHadTimeToShow) {
  using Clock = std::chrono::steady_clock;
  // When the work of `win` ran, and whether on its UI thread.
  struct Noted {
    std::mutex mu;
    // Empty until the work has run, which is how ranAt() knows when to stop polling.
    std::optional<Clock::time_point> at;
    bool onUI = false;
    Clock::time_point started;
    Window win{{}, false};  // last: it ends before what its work writes to

    explicit Noted(std::chrono::milliseconds settle) {
      // Registered before the loop starts, so that neither the page nor the fallback time can come
      // first.
      win.w->whenSettled(
          [this] {
            std::lock_guard lock(mu);
            at = Clock::now();
            onUI = win.uiThread == std::this_thread::get_id();
          },
          settle);
      started = Clock::now();
      win.start();
    }
    // Polls for up to 20 s. The sleep is in the loop's step, outside the scope of the lock, so the
    // work can take `mu` between two looks. On failure it returns the present time, and the caller
    // goes on.
    Clock::time_point ranAt() {
      for (auto until = Clock::now() + 20s; Clock::now() < until;
           std::this_thread::sleep_for(10ms)) {
        std::lock_guard lock(mu);
        if (at) return *at;
      }
      ADD_FAILURE() << "it never ran";
      return Clock::now();
    }
  };
  {
    Noted noted(1s);
    // Taken before the request, so the page cannot have been served earlier and the lower bound of
    // 1 s holds however slow the launch is.
    auto asked = Clock::now();
    EXPECT_EQ(openLaunch(noted.win.w->port(), noted.win.w->launchAddress(10s)).status, 200);
    Clock::time_point at = noted.ranAt();
    EXPECT_GE(at - asked, 1s) << "not before the page has had its time";
    EXPECT_LT(at - noted.started, 4s) << "the page brought it forward from 5 s";
    std::lock_guard lock(noted.mu);
    EXPECT_TRUE(noted.onUI);
  }
  // Nobody comes: it still runs.
  Noted alone(100ms);
  // Both cases fit a fallback of five times the settle time: 1 s gives the 5 s named above, 100 ms
  // gives 500 ms.
  EXPECT_GE(alone.ranAt() - alone.started, 500ms);
}

TEST(WebView, InjectsBeforeTheFirstScriptWhereverItIs) {
  // The tag is found in capitals and with attributes, and the text around the insertion is left as
  // it was.
  EXPECT_EQ(injectScript("<HEAD lang=x><script>a</script>", "b"),
            "<HEAD lang=x><script>b</script><script>a</script>");
  EXPECT_EQ(injectScript("<p><script>a</script>", "b"), "<p><script>b</script><script>a</script>");
  // With no script to go before, the new one is put at the very front.
  EXPECT_EQ(injectScript("<p>", "b"), "<script>b</script><p>");
}

// Reads server-sent events until `want` data lines have come.
std::vector<std::string> readEvents(net::Socket& s, size_t want) {
  // May hold fewer than `want` lines after an error, a closed stream or 10 s of silence, so
  // callers compare the size or the whole list. It may also hold more, since every full line of
  // the last chunk is taken.
  std::vector<std::string> data;
  std::string buf;
  char chunk[8192];
  while (data.size() < want) {
    auto n = net::Receive(s, chunk, sizeof chunk, 10s);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    size_t pos;
    // Takes full lines only. A line cut by the end of a chunk stays in `buf` and is completed by
    // the next one.
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      // Blank lines, the answer's head and other event fields are dropped; 6 is the length of
      // "data: ".
      if (line.starts_with("data: ")) data.push_back(line.substr(6));
    }
  }
  return data;
}

// Opens the page's event stream; it takes its place once answered, so wait for its first bytes.
std::optional<net::Socket> openEvents(const Window& win) {
  auto stream = net::ConnectLoopback(win.w->port());
  if (!stream || !net::SendAll(*stream, win.own("GET", "/events"))) return std::nullopt;
  char first[64];
  // These bytes are thrown away. They are read to know that the stream has been answered, so that
  // events sent from now on reach it; readEvents() does not mind starting in the middle of the
  // head.
  auto got = net::Receive(*stream, first, sizeof first, 5s);
  if (!got) return std::nullopt;
  return std::move(*stream);
}

TEST(WebView, EventsFromManyThreadsArriveInEmissionOrder) {
  Window win;
  win.start();
  std::optional<net::Socket> stream = openEvents(win);
  ASSERT_TRUE(stream.has_value());

  // 4 threads with 250 events each make 1000 in all, numbered 1 to 1000.
  constexpr int kThreads = 4, kEach = 250;
  std::mutex order;
  int next = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(order);  // fixes the emission order across threads
        // The number is taken and the event sent under one lock. Without it a thread could take 5
        // and be overtaken by the one with 6, and the check below would fail although the window
        // kept its order.
        win.w->callPage("__ev", json::Array{json::Value(int64_t{++next})});
      }
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> got = readEvents(*stream, kThreads * kEach);
  ASSERT_EQ(got.size(), size_t{kThreads * kEach});
  for (int i = 0; i < kThreads * kEach; ++i)
    ASSERT_EQ(got[i], R"({"args":[)" + std::to_string(i + 1) + R"(],"fn":"__ev"})") << i;
}

// Opens the event stream as a page would whose bridge says `from`.
std::optional<net::Socket> openEventsFrom(const Window& win, uint64_t from) {
  // Does not wait for an answer, unlike openEvents(): the request names its starting event, so it
  // does not matter what is sent before the stream is up.
  auto stream = net::ConnectLoopback(win.w->port());
  if (!stream || !net::SendAll(*stream, win.own("GET", "/events?from=" + std::to_string(from))))
    return std::nullopt;
  return std::move(*stream);
}

// Waits until the UI thread has run everything queued so far, page calls included.
void drain(Window& win) {
  // Needs a running UI loop, or the wait does not end. Waiting here also keeps `done` alive until
  // the queued function has set it.
  std::promise<void> done;
  win.w->dispatch([&] { done.set_value(); });
  done.get_future().wait();
}

// The event number where a served page's stream starts.
uint64_t streamFrom(const RawResponse& page) {
  size_t at = page.body.find("const from = ");
  if (at == std::string::npos) return 0;
  // Skips the 13 characters of "const from = "; stoull then stops at the first character that is
  // not a digit. The 0 for a missing mark cannot pass for a first event, which the test below
  // expects to be number 1.
  return std::stoull(page.body.substr(at + 13));
}
// Asking loads the page anew, so the result is the start for that load and not for an earlier one.
uint64_t servedFrom(Window& win) {
  return streamFrom(win.get("/"));
}

TEST(WebView, AStreamStartsWhereItsPageWasServedHoweverLateItConnects) {
  // Not admitted by the fixture, since its launch would already count as the first page and this
  // test needs that one for itself.
  Window win({}, false);
  win.start();
  win.w->callPage("__titleBar", json::Array{json::Value(true)});
  drain(win);
  // The first page, the launch's own, gets what was said before it was there.
  RawResponse launched = openLaunch(win.w->port(), win.w->launchAddress(10s));
  std::string set = field(launched, "Set-Cookie");
  win.cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  uint64_t first = streamFrom(launched);
  EXPECT_EQ(first, 1u);
  win.w->callPage("__ev", json::Array{json::Value(int64_t{1})});
  // Makes sure that the event has been numbered before the page is served again; otherwise it
  // could count as new for the second page.
  drain(win);
  uint64_t second = servedFrom(win);  // a page loaded again starts from what is new
  win.w->callPage("__ev", json::Array{json::Value(int64_t{2})});

  // Connects after all three events were sent, so they must have been kept for it: __titleBar,
  // then 1, then 2.
  std::optional<net::Socket> late = openEventsFrom(win, first);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(readEvents(*late, 3), (std::vector<std::string>{R"({"args":[true],"fn":"__titleBar"})",
                                                            R"({"args":[1],"fn":"__ev"})",
                                                            R"({"args":[2],"fn":"__ev"})"}));
  // The second page was served after __titleBar and 1, so its stream begins with 2, even though
  // another stream has already received that event.
  std::optional<net::Socket> again = openEventsFrom(win, second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(readEvents(*again, 1), std::vector<std::string>{R"({"args":[2],"fn":"__ev"})"});
}

// Sends the page's call number `seq` of page load 1 on a connection of its own.
RawResponse numberedCall(Window& win, int seq, const std::string& what) {
  // `what` is put into the JSON unescaped, so it must hold no quotes or backslashes. The function
  // returns when the call is answered, which is why a call that has to wait needs its own thread.
  return win.call(R"({"name":"note","args":[")" + what + R"("],"load":1,"seq":)" +
                  std::to_string(seq) + "}");
}

TEST(WebView, PageCallsRunInTheOrderThePageMadeThem) {
  Window win({.callWait = 2s});
  win.start();
  // The later call arrives first and waits for the earlier one.
  std::thread late([&] { EXPECT_EQ(numberedCall(win, 2, "second").status, 200); });
  // Long enough for call 2 to arrive first, and well below the 2 s after which it would run
  // without call 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(numberedCall(win, 1, "first").status, 200);
  late.join();
  // A call whose predecessor never comes runs after the wait; the order goes on from it.
  auto start = std::chrono::steady_clock::now();
  // Number 3 is never sent, so this call is held for the full callWait. Afterwards 5 follows 4
  // directly; the calls arrive as 2, 1, 4, 5 and run as 1, 2, 4, 5.
  EXPECT_EQ(numberedCall(win, 4, "fourth").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(numberedCall(win, 5, "fifth").status, 200);
  std::lock_guard lock(win.mu);
  EXPECT_EQ(win.noted, (std::vector<std::string>{"first", "second", "fourth", "fifth"}));
}

TEST(WebView, WindowClosesWhenTheEventStreamStaysGone) {
  Window win({.closeAfter = 300ms});
  win.start();
  {
    // Lives only in this block; giving it up is what starts the 300 ms of closeAfter.
    std::optional<net::Socket> stream = openEvents(win);
    ASSERT_TRUE(stream.has_value());
  }
  auto start = std::chrono::steady_clock::now();
  // Nobody calls terminate() before this join, so it returns only if the window closes itself. The
  // fixture then finds nothing left to join.
  win.ui.join();  // run() returns by itself
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(WebView, TerminateEndsTheLoopAndClosesThePage) {
  Window win;
  win.start();
  std::optional<net::Socket> stream = openEvents(win);
  ASSERT_TRUE(stream.has_value());
  // Called from work on the UI thread itself, so terminate() must not wait for the loop it is
  // running in.
  win.w->dispatch([&] { win.w->terminate(); });
  win.ui.join();
  // Reads until the server ends the stream, so the window has to close the connection as well as
  // send the event. The server goes on answering after that, as the 503 below shows.
  std::string rest = testing::readToEnd(*stream);
  EXPECT_NE(rest.find("event: close"), std::string::npos);
  // Calls after the end are refused rather than left waiting.
  EXPECT_EQ(win.call(R"({"name":"count","args":[]})").status, 503);
}

// Request heads tell who asks: a stranger is refused before sending a body, and the page's own
// calls have a limit that fits them.
TEST(WebView, RefusesFromTheHeadAndKeepsCallsSmall) {
  Window win;
  win.start();
  // Announces a length but sends no body, so an answer can come only from a server that decides on
  // the head. One that waited for the bytes would leave the request hanging.
  auto head = [&](const std::string& target, const std::string& extra, size_t length) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n", target,
                       win.host, extra, length);
  };
  // A stranger gets 403 whatever the size, while the page's own call of 2 << 20 = 2097152 bytes
  // passes that check and gets 413 for its length.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a stranger's call of 100 MiB, head only", head("/call", "", 100 << 20), 403},
      {"a stranger anywhere", head("/anything", "", 100 << 20), 403},
      {"our page's call of 2 MiB", head("/call", win.cookie, 2 << 20), 413},
      {"a launch with a body",
       "GET /launch?code=x HTTP/1.1\r\nHost: " + win.host + "\r\nContent-Length: 5\r\n\r\n", 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendRaw(win.w->port(), c.request).status, c.status) << c.what;
  EXPECT_EQ(win.calls, 0);
}

TEST(WebView, FileAddressesOfLaunchFiles) {
  // Backslashes become slashes, and a drive path gets one more slash in front. A share begins with
  // two of its own, which makes four after "file:". Other letters are escaped by their UTF-8
  // bytes, so И becomes %D0%98; '#' and '%' are escaped too, or they would cut or garble the
  // address.
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/home/u/.config/trovane-setup/launch-1a/open.html",
       "file:///home/u/.config/trovane-setup/launch-1a/open.html"},
      {"C:\\Users\\Иван\\AppData\\Roaming\\trovane-setup\\open.html",
       "file:///C:/Users/%D0%98%D0%B2%D0%B0%D0%BD/AppData/Roaming/trovane-setup/open.html"},
      {"\\\\server\\home\\a b#1%.html", "file:////server/home/a%20b%231%25.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url) << c.path;
}

#ifndef _WIN32
// A stand-in browser, named like Chromium so that it gets the app-window switches: it notes its
// arguments and stays, as a browser would.
struct StandInBrowser {
  // Must stay the first member, since the paths below are built from it as they are initialised.
  TempFolder dir = std::move(TempFolder::create("trovane-webview-").value());
  std::string root = pathToUTF8(dir.path());
  // Only named here, not created; launchFolders() copes with its absence.
  std::string state = joinPath(root, "state"), program = joinPath(root, "chromium"),
              noted = joinPath(root, "args");

  StandInBrowser() {
    // The arguments are written under another name and then moved into place, so whoever sees the
    // file sees it complete. `exec` turns the shell into the sleep, leaving one process that ends
    // by itself after 30 s.
    EXPECT_TRUE(writeFile(program,
                          fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > {}.new && mv {}.new {}\n"
                                      "exec sleep 30\n",
                                      noted, noted, noted),
                          0755));
  }
  // Waits up to 10 s for the script to have run, so it also serves as a wait for the browser's
  // start.
  std::vector<std::string> arguments() const {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !isFile(noted) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    auto text = readFile(noted);
    EXPECT_TRUE(text) << "the browser was not started";
    if (!text) return {};
    std::vector<std::string> out;
    // The views point into `text`, which must stay alive through the loop. "a\nb\n" gives "a" and
    // "b": the rest is empty after the last newline, so no empty argument is added.
    for (std::string_view rest = *text; !rest.empty();) {
      size_t end = rest.find('\n');
      out.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    return out;
  }
  // The launch folders left in the state folder.
  size_t launchFolders() const {
    size_t n = 0;
    std::error_code ec;
    // If the folder does not exist, the error goes to `ec` and the loop has nothing to visit, so
    // the count is 0.
    for (const auto& e : std::filesystem::directory_iterator(state, ec))
      if (e.path().filename().string().starts_with("launch-")) ++n;
    return n;
  }
};

// Another user can read the browser's command line: it names only a file that nobody else can
// read, whose page hands the code to the server. The file goes once the code is used.
TEST(WebView, TheBrowserGetsTheCodeInAFileOnlyItsUserCanRead) {
  StandInBrowser browser;
  std::atomic<int> printed = 0;
  Window win({.launchDir = browser.state,
              .browser = browser.program,
              .announce = [&](const std::string&) { ++printed; }},
             false);
  win.start();
  std::vector<std::string> args = browser.arguments();
  // The form of a launch code: 64 lower-case hex digits. No argument may contain it.
  const std::regex secret("[0-9a-f]{64}");
  std::string file;
  for (const auto& a : args) {
    EXPECT_FALSE(std::regex_search(a, secret)) << a;
    if (a.starts_with("--app=file://")) file = a.substr(13);
  }
  ASSERT_TRUE(file.starts_with(browser.state + "/launch-")) << file;
  ASSERT_TRUE(file.ends_with("/open.html")) << file;
  struct stat st {
  }, dir{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_EQ(::stat(dirName(file).c_str(), &dir), 0);
  // The mask drops the file type and keeps the permission bits: the owner may read and write,
  // others nothing. The folder adds the owner's right to enter it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  auto page = readFile(file);
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      *page, m, std::regex(R"(url=(http://127\.0\.0\.1:\d+/launch\?code=[0-9a-f]{64})\")")))
      << *page;
  std::string address = m[1];
  EXPECT_EQ(openLaunch(win.w->port(), address).status, 200);
  // Checked without a wait, so the file and its folder must be gone before the launch is answered.
  EXPECT_FALSE(isFile(file));
  EXPECT_EQ(browser.launchFolders(), 0u);
  EXPECT_EQ(openLaunch(win.w->port(), address).status, 403);
  EXPECT_EQ(printed, 0) << "nothing is printed for a browser that was started";
}

// A launch file lives no longer than its code, and not at all when its browser cannot start;
// the user is then given the address instead.
TEST(WebView, TheLaunchFileGoesWithItsCodeOrItsBrowser) {
  for (bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the code runs out" : "the browser cannot start");
    StandInBrowser browser;
    std::mutex mu;
    std::string printed;
    // The 60 s life of the second pass is longer than the 10 s waited below, so there the folder
    // can vanish in time only because the browser failed to start.
    Window win({.launchDir = browser.state,
                .browser = browser.program,
                .announce =
                    [&](const std::string& address) {
                      std::lock_guard lock(mu);
                      printed = address;
                    },
                .launchCodeLife = starts ? 300ms : 60s},
               false);
    // Found when the window was made, gone when it is opened.
    if (!starts) {
      EXPECT_TRUE(removeFile(browser.program));
    }
    auto address = [&] {
      std::lock_guard lock(mu);
      return printed;
    };
    win.start();
    // One deadline for both waits below, so a slow first wait leaves less time for the second.
    auto until = std::chrono::steady_clock::now() + 10s;
    // Without this wait a count of 0 could simply mean that the launch folder had not been made
    // yet. The other pass waits for the printed address for the same reason.
    if (starts)
      browser.arguments();
    else
      while (address().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    while (browser.launchFolders() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browser.launchFolders(), 0u);
    if (starts) {
      EXPECT_EQ(address(), "");
    } else {
      ASSERT_NE(address(), "");
      // The address given to the user must hold a live code, although the launch file is already
      // gone.
      EXPECT_EQ(openLaunch(win.w->port(), address()).status, 200);
    }
  }
}

TEST(WebView, ReadsTheDesktopScaleFromTheXResources) {
  // Fractions are rounded to the nearest whole number, so 127.6 gives 128, and the last line may
  // lack its newline. Only the exact name counts, not the wildcard "*dpi"; text that is no number,
  // or one as large as 5000, gives no value at all.
  struct Case {
    const char* resources;
    std::optional<unsigned> dpi;
  } cases[] = {
      {"Xft.dpi:\t120\n", 120},
      {"Xft.antialias:\t1\nXft.dpi:\t144.0\nXft.hinting:\t1\n", 144},
      {"Xft.dpi: 96", 96},
      {"Xft.dpi:\t127.6\n", 128},
      {"", std::nullopt},
      {"*dpi:\t120\n", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t5000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(XftDPI(c.resources), c.dpi) << c.resources;
}
#endif

}  // namespace
}  // namespace trovane
