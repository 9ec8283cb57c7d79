// A small HTTP/1.1 server on 127.0.0.1 at a free port, served from background threads, for
// tests that need a fake service (gateway, GitHub, the site). The same code runs in the native
// and the Windows build. Every connection carries one exchange and is then closed.
//
//   HttpServer server;
//   server.on("GET", "/v1/models", [](const HttpServer::Request& req, HttpServer::Exchange& ex) {
//     ex.respond(200, R"({"data":[]})", {{"Content-Type", "application/json"}});
//   });
//   client.send(ctx, {.url = server.url("/v1/models")}, sink);
//
// Handlers may be registered at any time, also while requests are served; a later one for the
// same method and path replaces the earlier. Unmatched requests get 404. Handlers run on the
// server's threads and may still be running when the client has its answer: declare what they
// use before the server, so that the server is destroyed (and its handlers finished) first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/httpserver.h"

namespace trovane::testing {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // before "?"
    std::string query;   // after "?", without it
    http::Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
      return http::findHeader(headers, name);
    }
  };

  // The handler's side of one exchange. Either `respond` once, or `writeHead` and then any
  // number of `write`s (sent at once, false when the client has gone); returning without either
  // closes the connection with no answer. `pause` waits, ending early (false) when the server
  // stops.
  using Exchange = httpd::Exchange;
  using Handler = std::function<void(const Request&, Exchange&)>;

  // Listening and serving on return; at a free port unless one is given.
  explicit HttpServer(int port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `method` "*" matches every method, `path` "*" every path; exact matches win over "*".
  void on(std::string method, std::string path, Handler handler);
  // A fixed answer.
  void reply(std::string method, std::string path, int status, std::string body,
             http::Headers headers = {});

  int port() const { return server_->port(); }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;

  // Waits, ending early (false) when the server stops; for handlers that hold an answer back.
  bool pause(std::chrono::milliseconds d) { return server_->pause(d); }
  // Stops accepting, wakes paused handlers, shuts every connection down (which wakes handlers
  // blocked on a client that stopped reading) and waits for the handlers. The port refuses
  // connections afterwards. Called by the destructor.
  void stop() { server_->stop(); }

 private:
  void serve(const httpd::Request& in, Exchange& ex);
  Handler find(const std::string& method, const std::string& path) const;

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<Request> requests_;
  std::unique_ptr<httpd::Server> server_;  // last: its threads use the members above
};

}  // namespace trovane::testing
