// The HTTP client on libcurl. Each request runs on its own easy handle inside a multi handle, so
// that the calling thread waits in curl_multi_poll, which the context's cancellation interrupts
// at once (curl_multi_wakeup); deadlines bound every wait.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "net/http.h"
#include "net/http_impl.h"

namespace trovane::http {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

// Keeps an easy handle in a multi handle for one scope; curl wants it removed before cleanup.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// The state of one request that curl's callbacks share with `send`.
struct Transfer {
  const Sink* sink;
  CURL* easy;
  int maxRedirects;
  Response resp;
  bool headersDelivered = false;  // the final response's headers went to the sink
  std::optional<Error> sinkError;
  // Set while a request has gone out and its response has not begun: the response-header
  // limit runs from here.
  std::optional<Clock::time_point> waitingSince;

  Status deliverHeaders() {
    headersDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
      resp.finalURL = url;
    resp.contentLength = detail::contentLengthOf(resp.headers);
    if (sink->onHeaders) return sink->onHeaders(resp);
    return {};
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or an interim one)
    t->waitingSince.reset();
    t->resp.headers.clear();
    return n;
  }
  if (line != "\r\n" && line != "\n") {
    detail::addHeaderLine(t->resp.headers, line);
    return n;
  }
  // The end of one response's headers: the final one unless curl follows it or it is interim.
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || t->headersDelivered ||
      detail::isFollowedRedirect(static_cast<int>(code), t->resp.headers, t->maxRedirects))
    return n;
  if (Status s = t->deliverHeaders(); !s) {
    t->sinkError = s.error();
    return 0;  // stops the transfer
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  if (!t->headersDelivered) {  // a response without a header block (HTTP/0.9) cannot happen here
    if (Status s = t->deliverHeaders(); !s) {
      t->sinkError = s.error();
      return 0;
    }
  }
  if (n == 0 || !t->sink->onChunk) return n;
  if (Status s = t->sink->onChunk(std::string_view(data, n)); !s) {
    t->sinkError = s.error();
    return 0;
  }
  return n;
}

// Sees the request go out; the response-header limit counts from the last byte sent.
int onDebug(CURL*, curl_infotype type, char*, size_t, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) t->waitingSince = Clock::now();
  return 0;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientOptions options) : options_(options) { globalInit(); }

  ErrorOr<Response> send(const Context& ctx, const Request& req, const Sink& sink) override {
    if (auto err = ctx.err()) return Fail(*err);
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return Fail(Error("libcurl: не удалось создать запрос"));

    Transfer t{.sink = &sink, .easy = easy.get(), .maxRedirects = options_.maxRedirects};
    char errbuf[CURL_ERROR_SIZE] = {};
    Slist headers = buildHeaders(req);
    configure(easy.get(), req, headers.get(), &t, errbuf);

    Attached attached(multi.get(), easy.get());
    if (!attached.ok()) return Fail(Error("libcurl: не удалось начать запрос"));
    // Declared after the multi handle so that it is released first.
    Context::Registration wake = ctx.onCancel([m = multi.get()] { curl_multi_wakeup(m); });

    std::optional<Error> stopped;  // why the transfer was cut short here
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        stopped = Error(curl_multi_strerror(mc));
        break;
      }
      bool finished = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) break;
      if (auto err = ctx.err()) {
        stopped = *err;
        break;
      }
      auto now = Clock::now();
      auto wait = milliseconds(1000);
      if (auto deadline = ctx.deadline()) wait = std::min(wait, untilOrZero(*deadline, now));
      if (options_.responseHeader.count() > 0 && t.waitingSince) {
        auto limitAt = *t.waitingSince + options_.responseHeader;
        if (now >= limitAt) {
          stopped = detail::responseHeaderTimeout(options_.responseHeader);
          break;
        }
        wait = std::min(wait, untilOrZero(limitAt, now) + milliseconds(1));
      }
      if (CURLMcode mc =
              curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
          mc != CURLM_OK) {
        stopped = Error(curl_multi_strerror(mc));
        break;
      }
    }

    if (!t.headersDelivered) {
      if (stopped) return Fail(*stopped);
      if (result != CURLE_OK) return Fail(transportError(result, errbuf));
      // Finished without a final response (only possible when no header block ended).
      if (Status s = t.deliverHeaders(); !s) t.sinkError = s.error();
    }
    if (stopped)
      t.resp.bodyError = *stopped;
    else if (t.sinkError)
      t.resp.bodyError = *t.sinkError;
    else if (result != CURLE_OK)
      t.resp.bodyError = transportError(result, errbuf);
    return std::move(t.resp);
  }

 private:
  static milliseconds untilOrZero(Clock::time_point at, Clock::time_point now) {
    if (at <= now) return milliseconds(0);
    return std::chrono::ceil<milliseconds>(at - now);
  }

  static Error transportError(CURLcode code, const char* errbuf) {
    if (errbuf && errbuf[0]) return Error(errbuf);
    return Error(curl_easy_strerror(code));
  }

  static Slist buildHeaders(const Request& req) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    for (const auto& [name, value] : req.headers)
      append(value.empty() ? name + ";" : name + ": " + value);
    // No waiting for "100 Continue" before a body.
    if (!findHeader(req.headers, "Expect")) append("Expect:");
    return Slist(list);
  }

  void configure(CURL* h, const Request& req, curl_slist* headers, Transfer* t,
                 char* errbuf) const {
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Large reads from the socket: a big download calls the sink less often.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 1024L * 1024);
    if (options_.maxRedirects > 0) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    }
    // libcurl reads http_proxy, HTTPS_PROXY, NO_PROXY and the rest by itself; an empty proxy
    // turns that off.
    if (!options_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (options_.overall.count() > 0)
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.overall.count()));
    if (options_.tlsHandshake.count() > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.tlsHandshake.count()));

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    // The debug hook is how the request's departure is seen (for the response-header limit);
    // with it set, verbose mode prints nothing.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, t);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  ClientOptions options_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<CurlClient>(options);
}

}  // namespace trovane::http
