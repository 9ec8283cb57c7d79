// The HTTP client on WinHTTP, in its asynchronous mode: the calling thread issues each step
// (send, receive the headers, read) and waits on a condition variable that the status callback,
// the context's cancellation and the time limits all reach. On cancellation or a time limit it
// closes the request handle and returns at once; the state the callback uses lives until
// WinHTTP reports the handle closed. (A synchronous call is not reliably interrupted by closing
// its handle, notably under Wine.)
#include <windows.h>

#include <winhttp.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "net/http.h"
#include "net/http_impl.h"
#include "net/proxy.h"
#include "os/env.h"
#include "os/win32.h"
#include "os/winhandle.h"

namespace trovane::http {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

constexpr DWORD kReadBuffer = 256 * 1024;

// WinHTTP's session, connection and request handles: NULL means none.
struct InternetTraits {
  using type = HINTERNET;
  static type invalid() { return nullptr; }
  static void close(type h) { WinHttpCloseHandle(h); }
};
using Internet = win::Unique<InternetTraits>;

// Descriptions of the usual WinHTTP failures, for systems without WinHTTP's message table
// (Wine has none).
std::string_view knownWinhttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "время ожидания истекло";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "не удалось найти адрес сервера";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "не удалось подключиться к серверу";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "соединение с сервером прервано";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "сервер прислал неверный ответ";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "не удалось перейти по перенаправлению";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "запрос отменён";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "ошибка защищённого соединения";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "сертификат сервера не заслуживает доверия";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "сертификат выдан другому серверу";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "срок действия сертификата истёк";
    default:
      return "ошибка WinHTTP";
  }
}

// A WinHTTP failure with WinHTTP's own text when it has one.
Error winhttpError(std::string_view api, DWORD code) {
  std::string text = win::formatMessage(code, GetModuleHandleW(L"winhttp.dll"));
  if (text.empty()) text = fmt::format("{} (код {})", knownWinhttpError(code), code);
  return OSError(api, static_cast<long>(code), fmt::format("{}: {}", api, text));
}

std::string_view asyncApiName(DWORD_PTR api) {
  switch (api) {
    case API_RECEIVE_RESPONSE:
      return "WinHttpReceiveResponse";
    case API_QUERY_DATA_AVAILABLE:
      return "WinHttpQueryDataAvailable";
    case API_READ_DATA:
      return "WinHttpReadData";
    case API_WRITE_DATA:
      return "WinHttpWriteData";
    case API_SEND_REQUEST:
      return "WinHttpSendRequest";
    default:
      return "WinHTTP";
  }
}

// What the status callback shares with the waiting thread. It outlives the request call when
// the call returns early: WinHTTP holds a reference until the handle is reported closed.
struct Shared {
  enum class Event { none, sent, headers, available, read, failed };

  std::mutex mu;
  std::condition_variable cv;
  Event event = Event::none;
  DWORD bytes = 0;  // available or read
  DWORD error = 0;
  DWORD_PTR api = 0;
  bool cancelled = false;
  std::wstring redirectedTo;
  // When the last request (of a redirect chain) went out with no response yet: the
  // response-header limit counts from here. `sends` wakes the waiter to count anew.
  std::optional<Clock::time_point> waitingSince;
  unsigned sends = 0;
  // Buffers that WinHTTP may still use after the call has returned.
  std::string body;
  std::vector<char> buffer;
};

using SharedRef = std::shared_ptr<Shared>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<SharedRef*>(context);
  if (!ref) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;  // the last callback for the handle
    return;
  }
  Shared& s = **ref;
  std::lock_guard lock(s.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      s.event = Shared::Event::sent;
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      s.event = Shared::Event::headers;
      s.waitingSince.reset();
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      s.event = Shared::Event::available;
      s.bytes = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      s.event = Shared::Event::read;
      s.bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      s.waitingSince = Clock::now();
      ++s.sends;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      s.event = Shared::Event::failed;
      s.error = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      s.api = result ? result->dwResult : 0;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      if (info) s.redirectedTo = static_cast<const wchar_t*>(info);
      s.waitingSince.reset();
      return;
    default:
      return;
  }
  s.cv.notify_all();
}

struct CrackedURL {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

ErrorOr<CrackedURL> crack(const std::string& url) {
  std::wstring wide = win::toWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return Fail(Wrap(fmt::format("неверный адрес {}", quote(url)),
                     winhttpError("WinHttpCrackUrl", GetLastError())));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return Fail(Error(fmt::format("неподдерживаемый адрес {}", quote(url))));
  CrackedURL out;
  out.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  if (parts.lpszUrlPath) out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) out.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (size_t hash = out.pathAndQuery.find(L'#'); hash != std::wstring::npos)
    out.pathAndQuery.resize(hash);
  if (out.pathAndQuery.empty()) out.pathAndQuery = L"/";
  return out;
}

DWORD timeoutMs(milliseconds d) {
  return static_cast<DWORD>(std::min<int64_t>(d.count(), 0x7fffffff));
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(ClientOptions options) : options_(options) {
    if (!options_.proxyFromEnvironment) {
      session_ = Internet(open(WINHTTP_ACCESS_TYPE_NO_PROXY));
    } else {
      // The system's automatic proxy (Windows 8.1 and later), else the configured default.
      session_ = Internet(open(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY));
      if (!session_) session_ = Internet(open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY));
    }
    if (!session_) openError_ = winhttpError("WinHttpOpen", GetLastError());
  }

  ErrorOr<Response> send(const Context& ctx, const Request& req, const Sink& sink) override {
    if (auto err = ctx.err()) return Fail(*err);
    if (!session_) return Fail(*openError_);
    Clock::time_point start = Clock::now();
    CrackedURL url = TRY(crack(req.url));

    Internet connection(WinHttpConnect(session_.get(), url.host.c_str(), url.port, 0));
    if (!connection) return Fail(winhttpError("WinHttpConnect", GetLastError()));
    std::wstring method = win::toWide(req.method);
    Internet request(WinHttpOpenRequest(connection.get(), method.c_str(), url.pathAndQuery.c_str(),
                                        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        url.https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Fail(winhttpError("WinHttpOpenRequest", GetLastError()));

    auto shared = std::make_shared<Shared>();
    shared->body = req.body;
    shared->buffer.resize(kReadBuffer);
    DWORD_PTR context = TRY(attach(request.get(), shared));
    TRY(configure(request.get(), url, req));

    // Cancellation wakes the waits below. Declared after the request handle, so released first.
    Context::Registration wake = ctx.onCancel([shared] {
      std::lock_guard lock(shared->mu);
      shared->cancelled = true;
      shared->cv.notify_all();
    });

    Step step{.ctx = ctx,
              .shared = *shared,
              .request = request,
              .overall = options_.overall,
              .responseHeader = options_.responseHeader};
    if (options_.overall.count() > 0) step.overallEnd = start + options_.overall;

    // Send the request and wait for the response headers.
    step.begin();
    DWORD bodySize = static_cast<DWORD>(shared->body.size());
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodySize ? shared->body.data() : WINHTTP_NO_REQUEST_DATA, bodySize,
                            bodySize, context))
      return Fail(winhttpError("WinHttpSendRequest", GetLastError()));
    TRY(step.wait(Shared::Event::sent, true));
    step.begin();
    if (!WinHttpReceiveResponse(request.get(), nullptr))
      return Fail(winhttpError("WinHttpReceiveResponse", GetLastError()));
    TRY(step.wait(Shared::Event::headers, true));

    Response resp = describe(request.get(), req.url, *shared);
    if (sink.onHeaders) {
      if (Status s = sink.onHeaders(resp); !s) {
        resp.bodyError = s.error();
        return resp;
      }
    }

    // The body, chunk by chunk: ask what has arrived, then read that much. (A read alone
    // may wait until the whole buffer is full.)
    int64_t received = 0;
    for (;;) {
      step.begin();
      if (!WinHttpQueryDataAvailable(request.get(), nullptr)) {
        resp.bodyError = winhttpError("WinHttpQueryDataAvailable", GetLastError());
        break;
      }
      if (Status s = step.wait(Shared::Event::available); !s) {
        resp.bodyError = s.error();
        break;
      }
      DWORD available = std::min<DWORD>(shared->bytes, kReadBuffer);
      if (available == 0) {
        if (resp.contentLength >= 0 && received < resp.contentLength && req.method != "HEAD")
          resp.bodyError =
              Error(fmt::format("соединение закрыто до конца ответа: получено {} из {} байт",
                                received, resp.contentLength));
        break;
      }
      step.begin();
      if (!WinHttpReadData(request.get(), shared->buffer.data(), available, nullptr)) {
        resp.bodyError = winhttpError("WinHttpReadData", GetLastError());
        break;
      }
      if (Status s = step.wait(Shared::Event::read); !s) {
        resp.bodyError = s.error();
        break;
      }
      DWORD n = shared->bytes;
      if (n == 0) continue;  // asked again: the next answer says whether the body has ended
      received += n;
      if (sink.onChunk) {
        if (Status s = sink.onChunk(std::string_view(shared->buffer.data(), n)); !s) {
          resp.bodyError = s.error();
          break;
        }
      }
    }
    return resp;
  }

 private:
  // One asynchronous step at a time: `begin` before the call, `wait` for its completion.
  struct Step {
    const Context& ctx;
    Shared& shared;
    Internet& request;
    std::optional<Clock::time_point> overallEnd;
    milliseconds overall{0};
    milliseconds responseHeader{0};

    void begin() {
      std::lock_guard lock(shared.mu);
      shared.event = Shared::Event::none;
    }

    // Waits for `expected`; `headerLimit` applies the response-header limit from the moment
    // a request went out. On cancellation or a passed limit it closes the request, which ends
    // the operation in flight, and returns why.
    Status wait(Shared::Event expected, bool headerLimit = false) {
      Shared::Event got = Shared::Event::none;
      DWORD error = 0;
      DWORD_PTR api = 0;
      std::optional<Clock::time_point> headerEnd;
      {
        std::unique_lock lock(shared.mu);
        for (;;) {
          std::optional<Clock::time_point> until = ctx.deadline();
          if (overallEnd && (!until || *overallEnd < *until)) until = overallEnd;
          headerEnd.reset();
          if (headerLimit && responseHeader.count() > 0 && shared.waitingSince)
            headerEnd = *shared.waitingSince + responseHeader;
          if (headerEnd && (!until || *headerEnd < *until)) until = headerEnd;
          unsigned sends = shared.sends;
          auto ready = [&] {
            return shared.event != Shared::Event::none || shared.cancelled || shared.sends != sends;
          };
          bool woke = true;
          if (until)
            woke = shared.cv.wait_until(lock, *until, ready);
          else
            shared.cv.wait(lock, ready);
          if (woke && shared.event == Shared::Event::none && !shared.cancelled) continue;
          break;
        }
        if (!shared.cancelled) got = shared.event;
        error = shared.error;
        api = shared.api;
      }
      if (got == expected) return {};
      if (got == Shared::Event::failed) return Fail(winhttpError(asyncApiName(api), error));
      request.reset();
      if (auto err = ctx.err()) return Fail(*err);
      auto now = Clock::now();
      if (headerEnd && now >= *headerEnd)
        return Fail(detail::responseHeaderTimeout(responseHeader));
      if (overallEnd && now >= *overallEnd)
        return Fail(Error(fmt::format("сервер не ответил за {} мс", overall.count())));
      return Fail(Error("WinHTTP: запрос прерван"));
    }
  };

  static HINTERNET open(DWORD accessType) {
    return WinHttpOpen(L"trovane-setup", accessType, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
  }

  // Routes the request's callbacks to `shared`; WinHTTP owns one reference from here on and
  // drops it when it reports the handle closed.
  static ErrorOr<DWORD_PTR> attach(HINTERNET request, const SharedRef& shared) {
    auto* ref = new SharedRef(shared);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      Error err = winhttpError("WinHttpSetOption", GetLastError());
      delete ref;
      return Fail(err);
    }
    DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                  WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (WinHttpSetStatusCallback(request, onStatus, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      Error err = winhttpError("WinHttpSetStatusCallback", GetLastError());
      DWORD_PTR none = 0;
      WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
      delete ref;
      return Fail(err);
    }
    return context;
  }

  Status configure(HINTERNET request, const CrackedURL& url, const Request& req) const {
    // Our own waits enforce the header and overall limits exactly. WinHTTP's receive timeout
    // would also bound every body read (and defaults to 30 s), so it only mirrors the overall
    // limit.
    int connect = options_.tlsHandshake.count() > 0 ? timeoutMs(options_.tlsHandshake) : 60000;
    int receive = options_.overall.count() > 0 ? timeoutMs(options_.overall) : 0;  // 0: none
    if (!WinHttpSetTimeouts(request, 0, connect, connect, receive))
      return Fail(winhttpError("WinHttpSetTimeouts", GetLastError()));

    if (options_.maxRedirects <= 0) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    } else {
      DWORD count = static_cast<DWORD>(options_.maxRedirects);
      WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &count, sizeof count);
    }

    if (options_.proxyFromEnvironment) {
      std::string host = win::fromWide(url.host);
      if (auto proxy = proxyFromEnvironment(url.https, host, getEnv)) {
        std::wstring server = win::toWide(proxy->server);
        WINHTTP_PROXY_INFO info{};
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info.lpszProxy = server.data();
        info.lpszProxyBypass = nullptr;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info))
          return Fail(winhttpError("WinHttpSetOption", GetLastError()));
        if (!proxy->user.empty()) {
          std::wstring user = win::toWide(proxy->user), password = win::toWide(proxy->password);
          WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                           static_cast<DWORD>(user.size()));
          WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                           static_cast<DWORD>(password.size()));
        }
      }
    }

    if (!req.headers.empty()) {
      std::string block;
      for (const auto& [name, value] : req.headers) block += name + ": " + value + "\r\n";
      std::wstring wide = win::toWide(block);
      if (!WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return Fail(winhttpError("WinHttpAddRequestHeaders", GetLastError()));
    }
    return {};
  }

  // Status, headers and final address of the response that has arrived.
  static Response describe(HINTERNET request, const std::string& requested, Shared& shared) {
    Response resp;
    DWORD status = 0, size = sizeof status;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      resp.status = static_cast<int>(status);

    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        std::string text = win::fromWide(raw);
        size_t pos = 0;
        while (pos < text.size()) {
          size_t end = text.find('\n', pos);
          if (end == std::string::npos) end = text.size();
          detail::addHeaderLine(resp.headers, std::string_view(text).substr(pos, end - pos));
          pos = end + 1;
        }
      }
    }
    resp.contentLength = detail::contentLengthOf(resp.headers);

    size = 0;
    WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &size);
    if (size > 0) {
      std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &size)) {
        url.resize(size / sizeof(wchar_t));
        while (!url.empty() && url.back() == L'\0') url.pop_back();
        resp.finalURL = win::fromWide(url);
      }
    }
    if (resp.finalURL.empty()) {
      std::lock_guard lock(shared.mu);
      resp.finalURL = shared.redirectedTo.empty() ? requested : win::fromWide(shared.redirectedTo);
    }
    return resp;
  }

  ClientOptions options_;
  Internet session_;
  std::optional<Error> openError_;
};

}  // namespace

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<WinHttpClient>(options);
}

}  // namespace trovane::http
