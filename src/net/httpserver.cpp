// The loopback HTTP server: one accepting task, one task per connection.
#include "net/httpserver.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/text.h"

namespace trovane::httpd {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxConnections = 128;
constexpr auto kRequestTime = 10s;  // a request must arrive whole within this
constexpr auto kPoll = 200ms;       // how often blocked loops look at their stop token
// How long a closing connection waits for the client's end: for each piece the client still
// sends, and in all, so that a client that trickles bytes cannot keep it.
constexpr auto kLinger = 1s;
constexpr auto kLingerInAll = 3s;

// A request read from a connection, or the status that answers one that cannot be served (0:
// nobody is left to answer).
struct Incoming {
  std::optional<Request> request;
  int status = 0;
};

// The head, then as much body as it announces and `options` allow, all within kRequestTime.
Incoming readRequest(const net::Socket& socket, const Options& options,
                     const std::stop_token& stop) {
  auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  RequestReader reader(options.maxBody, options.admit);
  char buf[16 * 1024];
  for (;;) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline)
      return {.status = 408};
    auto n = net::Receive(socket, buf, sizeof buf, kPoll);
    if (!n) {
      if (Is(n.error(), ErrDeadlineExceeded())) continue;
      return {};
    }
    if (*n == 0) return {};  // the client went away
    switch (reader.add(std::string_view(buf, *n))) {
      case RequestReader::State::Complete:
        return {.request = std::move(reader.request())};
      case RequestReader::State::Refused:
        return {.status = reader.status()};
      case RequestReader::State::More:
        break;
    }
    // A client that asks before sending its body gets the go-ahead rather than waiting out its
    // own timer. A connection that broke shows in the read that follows.
    if (reader.takeContinue()) net::SendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n").ignoreError();
  }
}

std::string responseHead(int status, const Headers& fields) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  for (const auto& [name, value] : fields) out += fmt::format("{}: {}\r\n", name, value);
  if (!http::findHeader(fields, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The client reads the whole answer before it sees the end, and nothing it still sends can turn
// the close into a reset that cuts the answer short.
void closeGently(const net::Socket& socket, const std::stop_token& stop) {
  net::ShutdownSend(socket);
  auto deadline = std::chrono::steady_clock::now() + kLingerInAll;
  char buf[4096];
  while (!stop.stop_requested()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return;
    auto n =
        net::Receive(socket, buf, sizeof buf, std::min<std::chrono::milliseconds>(left, kLinger));
    if (!n || *n == 0) return;
  }
}

}  // namespace

bool Exchange::respond(int status, std::string_view body, const Headers& fields) {
  if (http::findHeader(fields, "Content-Length")) return writeHead(status, fields) && send(body);
  Headers all = fields;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  return writeHead(status, all) && send(body);
}

bool Exchange::writeHead(int status, const Headers& fields) {
  answered_ = true;
  return send(responseHead(status, fields));
}

bool Exchange::write(std::string_view bytes) {
  return open() && send(bytes);
}

bool Exchange::open() const {
  return !broken_ && !server_.stopping() && !net::PeerClosed(socket_);
}

bool Exchange::pause(std::chrono::milliseconds d) const {
  return server_.pause(d);
}

bool Exchange::send(std::string_view bytes) {
  if (!broken_ && !net::SendAll(socket_, bytes)) broken_ = true;
  return !broken_;
}

std::string_view statusText(int status) {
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
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

ErrorOr<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  return Start(
      [handler = std::move(handler)](const Request& req, Exchange& ex) {
        Response r = handler(req);
        Headers fields{{"Content-Type", r.contentType}};
        fields.insert(fields.end(), r.headers.begin(), r.headers.end());
        if (!r.stream) {
          ex.respond(r.status, r.body, fields);
        } else if (ex.writeHead(r.status, fields)) {
          r.stream(ex);
        }
      },
      std::move(options));
}

ErrorOr<std::unique_ptr<Server>> Server::Start(ExchangeHandler handler, Options options) {
  net::Listener listener = TRY(net::ListenLoopback(options.port));
  std::unique_ptr<Server> server(
      new Server(std::move(listener), std::move(handler), std::move(options)));
  server->tasks_.spawn([s = server.get()](std::stop_token stop) { s->acceptLoop(stop); });
  return server;
}

Server::Server(net::Listener listener, ExchangeHandler handler, Options options)
    : listener_(std::move(listener.socket)),
      port_(listener.port),
      handler_(std::move(handler)),
      options_(std::move(options)) {}

Server::~Server() {
  stop();
}

bool Server::pause(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Server::stop() {
  std::lock_guard serial(stopMu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (listener_.valid()) net::ShutdownBoth(listener_);
    for (const auto& socket : connections_) net::ShutdownBoth(socket);
  }
  stopCv_.notify_all();
  tasks_.join();
  listener_.close();
}

// The tasks poll their stop tokens and are woken by the sockets that stop shuts down: a
// std::stop_callback is not used, as with this toolchain's library (MinGW GCC 12) one that is
// destroyed while its callback runs on the stopping thread can wait forever.
void Server::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto accepted = net::Accept(listener_, kPoll);
    if (!accepted) {
      // The listener is broken, or shut down by stop; waiting keeps a lasting fault from spinning.
      pause(kPoll);
      continue;
    }
    if (!accepted->valid()) continue;
    std::lock_guard lock(mu_);
    // Too many, or stop has already shut the others down: closed at once.
    if (stopping_ || connections_.size() >= kMaxConnections) continue;
    auto socket = connections_.insert(connections_.end(), std::move(*accepted));
    tasks_.spawn([this, socket](std::stop_token stop) {
      serve(*socket, stop);
      std::lock_guard lock(mu_);
      connections_.erase(socket);
    });
  }
}

void Server::serve(const net::Socket& socket, std::stop_token stop) {
  Incoming in = readRequest(socket, options_, stop);
  Exchange ex(socket, *this);
  if (in.request)
    handler_(*in.request, ex);
  else if (in.status)
    ex.respond(in.status, statusText(in.status), {{"Content-Type", "text/plain; charset=utf-8"}});
  closeGently(socket, stop);
}

}  // namespace trovane::httpd
