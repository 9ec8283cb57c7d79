// The web view layer: a window that shows one built-in page and connects it to the host with
// named functions. The page is served on 127.0.0.1 and shown in a browser window of its own (app
// mode); the page's functions return promises and run on one UI thread, and the host reaches the
// page by calling its global functions by name, in order.
//
// Only our own browser gets in: it trades a one-time launch code for a session cookie that every
// later request must carry (see webview_launch.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/webview_launch.h"
#include "base/error.h"
#include "base/json.h"
#include "net/httpserver.h"
#include "os/process.h"

namespace trovane {

// Where the window comes up. The size and position are in device-independent pixels, which is
// what the browser takes; 0 leaves them to the browser.
struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int x = -1;  // -1: the browser places the window
  int y = -1;
  std::string userDataDir;  // the browser profile of our window
  // Where the file that lets our browser in is made, in a folder of its own (empty: the system's
  // temporary folder).
  std::string launchDir;
  // A browser to use instead of the system's: empty finds one, "none" only announces the address.
  std::string browser;
  // Called with the page's address when no browser window is opened for it.
  std::function<void(const std::string& url)> announce;
  // The window counts as closed when the page's event stream has been gone this long.
  std::chrono::milliseconds closeAfter{10000};
  // How long a page call waits for the calls that the page made before it; one lost on the way
  // holds up the rest only this long.
  std::chrono::milliseconds callWait{5000};
  // How long the launch code stays good: a started browser uses it at once, a cold one within
  // seconds; a person copies a printed address by hand. The launch file goes with the code. A
  // printed code that runs out before anyone came in is printed afresh.
  std::chrono::milliseconds launchCodeLife{15000};
  std::chrono::milliseconds printedCodeLife{120000};
};

// How to start the browser: the program and the arguments before the page's address.
struct BrowserCommand {
  std::string program;
  bool appMode = false;  // takes the Chromium switches for an app window
};

// The browser for `setting` (see WindowOptions::browser): none for "none"; ErrNotExist when no
// usable browser exists.
ErrorOr<std::optional<BrowserCommand>> FindBrowser(const std::string& setting);
// The arguments that open `url` in an app window of `options`' size and profile.
std::vector<std::string> BrowserArguments(const BrowserCommand& cmd, const std::string& url,
                                          const WindowOptions& options);
// Starts the browser for the window; it is watched, and ended with its handle.
ErrorOr<Process> LaunchBrowser(const BrowserCommand& cmd, const std::vector<std::string>& args);

#ifndef _WIN32
// The screen of the X display: the primary monitor's size in pixels and the text scale that the
// desktop sets (Xft.dpi, which the browser follows; 96 when none is set). Zero sizes when there
// is no local X display to ask.
struct DisplayScreen {
  unsigned width = 0, height = 0, dpi = 96;
};
DisplayScreen QueryDisplayScreen();
// The dots per inch in an X resource list ("Xft.dpi:\t120\n…"); nullopt when it names none or
// an unlikely value.
std::optional<unsigned> XftDPI(std::string_view resources);
#endif

// The error text of a bound call with the wrong number of arguments.
inline constexpr const char* kArgumentsMismatch = "function arguments mismatch";

namespace bridge {

// Decoding of positional arguments into parameter types.
template <typename T>
ErrorOr<T> decode(const json::Value& v, size_t index);

template <>
ErrorOr<std::string> decode<std::string>(const json::Value& v, size_t index);
template <>
ErrorOr<bool> decode<bool>(const json::Value& v, size_t index);
template <>
ErrorOr<int64_t> decode<int64_t>(const json::Value& v, size_t index);
template <>
ErrorOr<json::Value> decode<json::Value>(const json::Value& v, size_t index);

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

template <typename Tuple, size_t... I>
ErrorOr<Tuple> decodeAll(const json::Array& args, std::index_sequence<I...>) {
  Tuple out;
  std::optional<Error> err;
  [[maybe_unused]] auto one = [&]<size_t N>(std::integral_constant<size_t, N>) {
    if (err) return;
    auto v = decode<std::tuple_element_t<N, Tuple>>(args[N], N);
    if (!v)
      err = v.error();
    else
      std::get<N>(out) = std::move(*v);
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (err) return Fail(*err);
  return out;
}

}  // namespace bridge

class WebView {
 public:
  // A host function: positional arguments in, the value for the promise out; an error rejects.
  using Function = std::function<ErrorOr<json::Value>(const json::Array& args)>;

  // Starts serving and finds the browser; fails when no window can be shown.
  static ErrorOr<std::unique_ptr<WebView>> Create(WindowOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Makes `name` a global function of the page from the next page load on. `arity` is the
  // number of arguments; another count rejects with kArgumentsMismatch.
  void bindRaw(std::string name, size_t arity, Function fn);

  // The same for a typed function: arguments are decoded by position into its parameters
  // (std::string, bool, int64_t, or json::Value for raw JSON); the result is encoded as JSON
  // (void gives null).
  template <typename F>
  void bind(std::string name, F fn) {
    using Sig = bridge::Signature<F>;
    using Args = typename Sig::Args;
    constexpr size_t n = std::tuple_size_v<Args>;
    bindRaw(std::move(name), n,
            [fn = std::move(fn)](const json::Array& raw) -> ErrorOr<json::Value> {
              Args args = TRY(bridge::decodeAll<Args>(raw, std::make_index_sequence<n>{}));
              if constexpr (std::is_void_v<typename Sig::Result>) {
                std::apply(fn, std::move(args));
                return json::Value();
              } else {
                return json::Value(std::apply(fn, std::move(args)));
              }
            });
  }

  // The page; the bridge script is put in before the page's own scripts.
  void setHTML(std::string html);
  // Serves `body` at `path` ("/fonts/…") to the page as a response it may keep in its cache;
  // like the page, only with the session cookie.
  void addFile(std::string path, std::string contentType, std::string body);
  // Answers the page's first call of `name`, a function without arguments, with the page
  // itself: the host runs the function while it serves the page, so that the page need not
  // ask before its first screen. Later calls ask the host as usual.
  void preload(std::string name);

  // Runs `fn` on the UI thread after everything queued before it. Any thread may call this.
  void dispatch(std::function<void()> fn);
  // Runs `fn` on the UI thread once the first page has had time to show (`settle` after it was
  // served), or `settle` × 5 after the loop began when no page comes first: work that can wait
  // leaves the processor to the first paint.
  void whenSettled(std::function<void()> fn,
                   std::chrono::milliseconds settle = std::chrono::milliseconds(1000));
  // Calls the page's global function `fn` with `args`, after everything queued before it.
  void callPage(std::string fn, json::Array args);

  // Opens the window and runs the UI loop until the window is closed or terminate() is called.
  void run();
  // Ends the UI loop and closes the page. Any thread may call this.
  void terminate();

  // The address that lets one browser in: a fresh one-time code, good for `life`, that the
  // server trades for the session cookie and the page. It voids the code before it.
  std::string launchAddress(std::chrono::milliseconds life);
  // The page's own address; it answers only requests with the session cookie.
  std::string pageAddress() const;
  int port() const;

 private:
  explicit WebView(WindowOptions options);
  // A plain answer with the status's reason phrase as its body.
  static httpd::Response status(int code);
  // The status that refuses a request from its head alone, or 0.
  int admit(const httpd::Request& head) const;
  httpd::Response handle(const httpd::Request& req);
  httpd::Response handleLaunch(const httpd::Request& req);
  bool hasSession(const httpd::Request& req) const;
  std::string cookieName() const;
  void openBrowser();
  std::string addressOf(const std::string& code) const;
  void announce(std::chrono::milliseconds life);
  httpd::Response handleCall(const httpd::Request& req);
  httpd::Response handleEvents(const httpd::Request& req);
  httpd::Response pageResponse();
  httpd::Response fileResponse(const std::string& path);
  // Brings the settled work forward to `settles` times its settle time from now, unless it is
  // due sooner already.
  void settleWithin(int settles);
  // Queues the bound function `name` for the UI thread. The future gets its answer ({ok, value}
  // or {ok, error}), or breaks when the window ends before it runs.
  std::future<json::Value> submit(std::string name, json::Array args);
  void appendEvent(std::string data, std::string event = {});
  bool windowClosed();
  void endStreams();

  WindowOptions options_;
  LaunchGate gate_;  // the launch codes and the session cookie's value

  std::optional<BrowserCommand> browser_;
  std::optional<Process> process_;
  std::unique_ptr<httpd::Server> server_;
  // The server's port for its connection threads, which may start before server_ is set.
  std::atomic<int> port_{0};

  // The UI queue.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;  // the loop has ended; nothing more runs
  bool terminated_ = false;
  std::function<void()> settled_;  // see whenSettled
  std::chrono::milliseconds settle_{0};
  std::optional<std::chrono::steady_clock::time_point> settleAt_;

  // Bindings and the page: written before run(), read by the server's threads.
  std::mutex bmu_;
  struct Binding {
    size_t arity;
    Function fn;
  };
  std::map<std::string, Binding> bindings_;
  std::string html_;
  struct File {
    std::string contentType, body;
  };
  std::map<std::string, File, std::less<>> files_;
  std::vector<std::string> preloads_;

  // The ordered log of page calls and the streams that deliver it.
  std::mutex emu_;
  std::condition_variable ecv_;
  std::deque<std::string> events_;  // formatted SSE messages
  uint64_t firstSeq_ = 1;           // the number of events_.front()
  uint64_t nextSeq_ = 1;
  int liveStreams_ = 0;
  bool everConnected_ = false;
  bool closing_ = false;
  std::optional<uint64_t> closeSeq_;  // the event that tells the page to close
  std::chrono::steady_clock::time_point streamsGoneAt_;
  std::optional<std::chrono::steady_clock::time_point> browserGoneAt_;

  // The page's calls in their order: the next call number of each page load.
  std::mutex omu_;
  std::condition_variable ocv_;
  uint64_t pageLoads_ = 0;
  std::map<uint64_t, uint64_t> nextCall_;
};

// The bridge script for these function names, as put into page load number `load`, whose event
// stream starts at event number `from`; `early` holds the answers, by function name, that the
// page's first calls take without asking.
std::string bridgeScript(const std::vector<std::string>& names, uint64_t load, uint64_t from,
                         const json::Object& early = {});
// `html` with `script` put in before its first script (or at the end of its head).
std::string injectScript(const std::string& html, const std::string& script);

}  // namespace trovane
