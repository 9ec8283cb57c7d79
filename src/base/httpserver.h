// A small HTTP/1.1 server on 127.0.0.1 for the program's own pages: one request per connection,
// bodies with a Content-Length, and responses that are either whole or streamed until either
// side stops. Every connection has a thread of its own, so a streamed response may block.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/socket.h"

namespace trovane::httpd {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without the query
  Headers headers;     // names in lower case
  std::string body;

  // The first field of that name (lower case), or empty.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;
};

// Writes a streamed body. Calls are made from the connection's own thread.
class Stream {
 public:
  explicit Stream(const net::Socket& socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}
  // False once the peer has gone or the server stops: the producer should return then.
  bool write(std::string_view data);
  bool open() const;

 private:
  const net::Socket& socket_;
  const std::atomic<bool>& stopping_;
  bool broken_ = false;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  Headers headers;
  std::string body;
  // When set, the body is produced by this function instead, for as long as it runs; the
  // response has no length and ends with the connection.
  std::function<void(Stream&)> stream;
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves until stopped or destroyed.
  static ErrorOr<std::unique_ptr<Server>> Start(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Stops accepting, ends the streams and waits for every connection's thread.
  void stop();

 private:
  Server(net::Listener listener, Handler handler);
  void acceptLoop();
  void serve(net::Socket socket);
  void reapFinished();

  net::Socket listener_;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Connection> connections_;
  std::thread acceptor_;
};

// The reason phrase of the statuses we send.
std::string_view statusText(int status);

}  // namespace trovane::httpd
