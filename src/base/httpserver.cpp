#include "base/httpserver.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "base/text.h"

namespace trovane::httpd {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 8 * 1024 * 1024;
constexpr size_t kMaxConnections = 128;
constexpr auto kRequestTime = 10s;  // a request must arrive whole within this
constexpr auto kPoll = 200ms;       // how often blocked loops look at `stopping_`

struct Parsed {
  Request request;
  int status = 0;  // non-zero: answer with this status instead
};

Parsed parseHead(std::string_view head) {
  Parsed p;
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    p.status = 400;
    return p;
  }
  p.request.method = std::string(line.substr(0, sp1));
  p.request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  p.request.path = p.request.target.substr(0, p.request.target.find('?'));
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      p.status = 400;
      return p;
    }
    p.request.headers.emplace_back(asciiLower(field.substr(0, colon)),
                                   std::string(trimSpace(field.substr(colon + 1))));
  }
  return p;
}

std::string head(const Response& r, bool withLength) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status,
                                statusText(r.status), r.contentType);
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (withLength) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  out += "Connection: close\r\n\r\n";
  return out;
}

Response plain(int status) {
  Response r;
  r.status = status;
  r.body = std::string(statusText(status));
  return r;
}

}  // namespace

std::string Request::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers)
    if (name == lowerName) return value;
  return {};
}

bool Request::hasHeader(std::string_view lowerName) const {
  for (const auto& h : headers)
    if (h.first == lowerName) return true;
  return false;
}

bool Stream::write(std::string_view data) {
  if (!open()) return false;
  if (!net::SendAll(socket_, data)) broken_ = true;
  return !broken_;
}

bool Stream::open() const {
  return !broken_ && !stopping_ && !net::PeerClosed(socket_);
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

ErrorOr<std::unique_ptr<Server>> Server::Start(Handler handler) {
  net::Listener listener = TRY(net::ListenLoopback());
  std::unique_ptr<Server> server(new Server(std::move(listener), std::move(handler)));
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

Server::Server(net::Listener listener, Handler handler)
    : listener_(std::move(listener.socket)), port_(listener.port), handler_(std::move(handler)) {}

Server::~Server() {
  stop();
}

void Server::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> all;
  {
    std::lock_guard lock(mu_);
    all.swap(connections_);
  }
  for (auto& c : all) c.thread.join();
  listener_.close();
}

void Server::reapFinished() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (*it->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) c.thread.join();
}

void Server::acceptLoop() {
  while (!stopping_) {
    auto accepted = net::Accept(listener_, kPoll);
    reapFinished();
    if (!accepted) {
      // The listener is broken; waiting a little keeps a persistent fault from spinning.
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    if (!accepted->valid()) continue;
    std::lock_guard lock(mu_);
    if (connections_.size() >= kMaxConnections) continue;  // closed at once: too many
    auto finished = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, s = std::move(*accepted), finished]() mutable {
                              serve(std::move(s));
                              *finished = true;
                            }),
                            finished});
  }
}

void Server::serve(net::Socket socket) {
  auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  std::string data;
  size_t headEnd = std::string::npos;
  char buf[16 * 1024];
  auto reply = [&](const Response& r) { (void)net::SendAll(socket, head(r, true) + r.body); };

  // The head, then as much body as it announces.
  size_t want = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string::npos && data.size() > kMaxHeader) return reply(plain(431));
    }
    Parsed parsed;
    if (headEnd != std::string::npos) {
      parsed = parseHead(std::string_view(data).substr(0, headEnd));
      if (parsed.status) return reply(plain(parsed.status));
      if (parsed.request.hasHeader("transfer-encoding")) return reply(plain(501));
      std::string length = parsed.request.header("content-length");
      want = 0;
      if (!length.empty()) {
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), want);
        if (ec != std::errc() || end != length.data() + length.size()) return reply(plain(400));
      }
      if (want > kMaxBody) return reply(plain(413));
      if (data.size() - headEnd - 4 >= want) {
        parsed.request.body = data.substr(headEnd + 4, want);
        Response r = handler_(parsed.request);
        if (!r.stream) return reply(r);
        if (!net::SendAll(socket, head(r, false))) return;
        Stream stream(socket, stopping_);
        r.stream(stream);
        return;
      }
    }
    if (stopping_ || std::chrono::steady_clock::now() > deadline) return reply(plain(408));
    auto n = net::Receive(socket, buf, sizeof buf, kPoll);
    if (!n) {
      if (Is(n.error(), ErrDeadlineExceeded())) continue;
      return;
    }
    if (*n == 0) return;  // the client went away
    data.append(buf, *n);
  }
}

}  // namespace trovane::httpd
