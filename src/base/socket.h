// TCP sockets on the loopback interface, for the program's own local servers. One
// implementation per platform; every wait has a time limit so that callers can stop cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace trovane::net {

class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != kInvalid; }
  intptr_t handle() const { return handle_; }
  intptr_t release() {
    intptr_t h = handle_;
    handle_ = kInvalid;
    return h;
  }
  void close();

  static constexpr intptr_t kInvalid = -1;

 private:
  intptr_t handle_ = kInvalid;
};

struct Listener {
  Socket socket;
  int port = 0;
};

using Millis = std::chrono::milliseconds;

// A socket listening on 127.0.0.1 at a port the system picks.
ErrorOr<Listener> ListenLoopback();
// The next connection, or an invalid socket when none arrived within `timeout`.
ErrorOr<Socket> Accept(const Socket& listener, Millis timeout);
// A connection to 127.0.0.1:port.
ErrorOr<Socket> ConnectLoopback(int port);
// Up to `size` bytes; 0 when the peer has closed; ErrDeadlineExceeded when nothing came in time.
ErrorOr<size_t> Receive(const Socket& s, char* buf, size_t size, Millis timeout);
// Every byte, or an error (a peer that went away is an error, never a signal).
Status SendAll(const Socket& s, std::string_view data);
// Whether the peer has closed its side or the connection broke, without consuming data.
bool PeerClosed(const Socket& s);

}  // namespace trovane::net
