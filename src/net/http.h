// The HTTP client interface. One implementation per platform (libcurl, WinHTTP); both follow
// redirects, take the proxy from the environment and stop a request in flight when its context
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trovane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup (the first field of that name) and replacement (every field of that
// name goes, the new one is appended).
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);
void setHeader(Headers& headers, std::string name, std::string value);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string finalURL;        // after redirects
  Headers headers;             // of the final response
  int64_t contentLength = -1;  // -1 when the server did not say
  std::string body;            // filled by `fetch`; empty when the body was streamed
  // A failure while the body was read (the headers had arrived); the body holds what came.
  std::optional<Error> bodyError;
};

// Receives the body in chunks, after `onHeaders`; both may be empty. They run on the thread that
// called `send`, never after it returned. An error stops the transfer and becomes the
// response's `bodyError`.
struct Sink {
  std::function<Status(const Response&)> onHeaders;
  std::function<Status(std::string_view chunk)> onChunk;
};

struct ClientOptions {
  std::chrono::milliseconds overall{0};         // whole request, 0 = none
  std::chrono::milliseconds tlsHandshake{0};    // connect + TLS, 0 = platform default
  std::chrono::milliseconds responseHeader{0};  // request sent to headers received, 0 = none
  bool proxyFromEnvironment = true;
  int maxRedirects = 10;  // 0: redirects are returned as they are
};

// A client is safe for concurrent use by several threads.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request. A failure before the response headers is an error: exactly the context's
  // error (ErrCancelled or ErrDeadlineExceeded, by identity) when the context ended, else a plain
  // error with the transport's text (the client's own time limits included). A failure while the
  // body streams is the response's `bodyError` (again the context's own error when it ended). Any
  // status is a response, not an error.
  virtual ErrorOr<Response> send(const Context& ctx, const Request& req, const Sink& sink) = 0;

  // Sends and collects at most `limit` body bytes into `Response::body`; the rest is not read
  // (reaching the limit is not an error).
  ErrorOr<Response> fetch(const Context& ctx, const Request& req, size_t limit);
};

// The platform's client.
std::shared_ptr<Client> NewClient(ClientOptions options);

// The two clients every run uses: downloads (no overall limit) and gateway requests (90 s).
ClientOptions DownloadClientOptions();
ClientOptions GatewayClientOptions();

}  // namespace trovane::http
