// The loopback HTTP server of the tests: one accepting thread, one thread per connection.
#include "http_server.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "base/http_impl.h"

namespace trovane::testing {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string head(int status, const http::Headers& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!http::findHeader(headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

bool HttpServer::Exchange::respond(int status, std::string_view body,
                                   const http::Headers& headers) {
  http::Headers all = headers;
  if (!http::findHeader(all, "Content-Length"))
    all.emplace_back("Content-Length", std::to_string(body.size()));
  if (!writeHead(status, all)) return false;
  return write(body);
}

bool HttpServer::Exchange::writeHead(int status, const http::Headers& headers) {
  headSent_ = true;
  return net::sendAll(socket_, head(status, headers));
}

bool HttpServer::Exchange::write(std::string_view bytes) {
  return net::sendAll(socket_, bytes);
}

bool HttpServer::Exchange::pause(std::chrono::milliseconds d) {
  return server_.pause(d);
}

HttpServer::HttpServer(int port) : port_(port) {
  listener_ = net::listenLoopback(port_);
  if (listener_ == net::kNoSocket) throw std::runtime_error("test server: cannot listen");
  acceptor_ = std::thread([this] { acceptLoop(); });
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
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& conn : connections_) net::shutdownBoth(conn->socket);
  }
  stopCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  net::closeSocket(listener_);
  // No new connections now; the handlers have been woken.
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (auto& conn : conns) {
    if (conn->thread.joinable()) conn->thread.join();
    net::closeSocket(conn->socket);
  }
}

void HttpServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (!net::waitReadable(listener_, 20)) continue;
    net::Socket s = net::acceptFrom(listener_);
    if (s == net::kNoSocket) continue;
    reapFinished();
    std::lock_guard lock(mu_);
    if (stopping_) {
      net::closeSocket(s);
      break;
    }
    auto conn = std::make_unique<Connection>();
    conn->socket = s;
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
  // Refuse from now on: nobody accepts any more.
  net::closeSocket(listener_);
  listener_ = net::kNoSocket;
}

void HttpServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& conn : finished) {
    if (conn->thread.joinable()) conn->thread.join();
    net::closeSocket(conn->socket);
  }
}

void HttpServer::serve(Connection* conn) {
  net::Socket s = conn->socket;
  if (auto req = readRequest(s)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    Exchange ex(*this, s);
    if (Handler handler = find(req->method, req->path)) {
      try {
        handler(*req, ex);
      } catch (...) {
        if (!ex.answered()) ex.respond(500, "handler failed");
      }
    } else {
      ex.respond(404, "no handler");
    }
    // Close gently: the client reads the whole answer before it sees the end.
    net::shutdownWrite(s);
    char buf[4096];
    while (net::waitReadable(s, 1000) && net::receiveSome(s, buf, sizeof buf) > 0) {
    }
  }
  std::lock_guard lock(mu_);
  conn->done = true;
}

std::optional<HttpServer::Request> HttpServer::readRequest(net::Socket s) {
  std::string data;
  char buf[16 * 1024];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return std::nullopt;
    long n = net::receiveSome(s, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string_view headText(data.data(), end);
  size_t lineEnd = headText.find("\r\n");
  std::string_view requestLine = headText.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = headText.find("\r\n", start);
    http::detail::addHeaderLine(req.headers, headText.substr(start, lineEnd - start));
  }

  size_t length = 0;
  if (auto value = req.header("Content-Length")) {
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc()) return std::nullopt;
  }
  if (auto expect = req.header("Expect"); expect && *expect == "100-continue")
    net::sendAll(s, "HTTP/1.1 100 Continue\r\n\r\n");
  req.body = data.substr(end + 4);
  while (req.body.size() < length) {
    long n = net::receiveSome(s, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  req.body.resize(length);
  return req;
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
