// The loopback HTTP server of the tests: the program's own server core with a table of
// replaceable handlers and a record of every request.
#include "http_server.h"

#include <fmt/format.h>

#include <stdexcept>

namespace trovane::testing {

HttpServer::HttpServer(int port) {
  // The fake services take the requests of real tools, which may be larger than the program's
  // own page ever sends.
  auto started =
      httpd::Server::Start([this](const httpd::Request& req, Exchange& ex) { serve(req, ex); },
                           {.port = port, .maxBody = 8 * 1024 * 1024});
  if (!started) throw std::runtime_error("test server: " + started.error().text());
  server_ = std::move(*started);
}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpServer::reply(std::string method, std::string path, int status, std::string body,
                       http::Headers headers) {
  on(std::move(method), std::move(path),
     [status, body = std::move(body), headers = std::move(headers)](const Request&, Exchange& ex) {
       ex.respond(status, body, headers);
     });
}

std::string HttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::serve(const httpd::Request& in, Exchange& ex) {
  Request req{.method = in.method,
              .target = in.target,
              .path = in.path,
              .query = in.query,
              .headers = in.headers,
              .body = in.body};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Handler handler = find(req.method, req.path);
  if (!handler) {
    ex.respond(404, "no handler");
    return;
  }
  try {
    handler(req, ex);
  } catch (...) {
    if (!ex.answered()) ex.respond(500, "handler failed");
  }
}

HttpServer::Handler HttpServer::find(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  for (const auto& key : {std::pair{method, path}, std::pair<std::string, std::string>{"*", path},
                          std::pair<std::string, std::string>{method, "*"},
                          std::pair<std::string, std::string>{"*", "*"}}) {
    if (auto it = handlers_.find(key); it != handlers_.end()) return it->second;
  }
  return nullptr;
}

}  // namespace trovane::testing
