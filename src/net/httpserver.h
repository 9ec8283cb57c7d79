// A small HTTP/1.1 server on 127.0.0.1, for the program's own pages and the tests' fake services:
// one request per connection, bodies with a Content-Length, and answers that are whole, streamed
// until either side stops, or written piece by piece by the handler. Every connection is a task
// of its own, so a handler may block; stopping shuts every connection down, which wakes it, and
// asks every task to stop and waits for it.
// A server may look at each head before the body is read, so that a caller who may not ask holds
// nothing but a short-lived connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tasks.h"
#include "net/http.h"
#include "net/httprequest.h"
#include "net/socket.h"

namespace trovane::httpd {

class Server;

// The answering side of one request. Either `respond` once, or `writeHead` and then any number of
// `write`s; a handler that does neither closes the connection with no answer. Calls are made
// from the connection's own task.
class Exchange {
 public:
  Exchange(const net::Socket& socket, const Server& server) : socket_(socket), server_(server) {}

  // A whole answer; Content-Length is added unless `fields` have one.
  bool respond(int status, std::string_view body = {}, const Headers& fields = {});
  // The status line, exactly these fields, and "Connection: close" unless they have a Connection.
  // Without a Content-Length the body ends with the connection; with one, writing fewer bytes
  // makes a truncated body.
  bool writeHead(int status, const Headers& fields);
  // Body bytes, sent at once. False once the client has gone or the server stops: a producer
  // should return then.
  bool write(std::string_view bytes);
  bool open() const;
  // Waits for `d`, ending early (false) when the server stops.
  bool pause(std::chrono::milliseconds d) const;
  bool answered() const { return answered_; }

 private:
  bool send(std::string_view bytes);

  const net::Socket& socket_;
  const Server& server_;
  bool answered_ = false;
  bool broken_ = false;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  Headers headers;
  std::string body;
  // When set, the body is produced by this function instead, for as long as it runs; the
  // response has no length and ends with the connection.
  std::function<void(Exchange&)> stream;
};

// Handlers that give the answer as a value, and handlers that write it themselves.
using Handler = std::function<Response(const Request&)>;
using ExchangeHandler = std::function<void(const Request&, Exchange&)>;

struct Options {
  int port = 0;  // 0: one the system picks
  size_t maxBody = kMaxBody;
  Admit admit;  // none lets every head in
};

class Server {
 public:
  // Listens on 127.0.0.1 and serves until stopped or destroyed.
  static ErrorOr<std::unique_ptr<Server>> Start(Handler handler, Options options = {});
  static ErrorOr<std::unique_ptr<Server>> Start(ExchangeHandler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_; }
  // Waits for `d`, ending early (false) when the server stops.
  bool pause(std::chrono::milliseconds d) const;
  // Stops accepting, shuts every connection down, which wakes what blocks on it, and waits for
  // every connection's task. The port refuses connections afterwards.
  void stop();

 private:
  Server(net::Listener listener, ExchangeHandler handler, Options options);
  void acceptLoop(std::stop_token stop);
  void serve(const net::Socket& socket, std::stop_token stop);

  net::Socket listener_;
  int port_ = 0;
  ExchangeHandler handler_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;  // one stop at a time, each returning once everything has ended
  mutable std::mutex mu_;
  mutable std::condition_variable stopCv_;
  // Under mu_: the connections being served, for stop to shut down. Each task removes its own.
  std::list<net::Socket> connections_;
  Tasks tasks_;  // last: the accepting loop and one task per connection
};

// The reason phrase of a status.
std::string_view statusText(int status);

}  // namespace trovane::httpd
