// TCP sockets on the loopback interface, for the program's local servers and the tests' fake
// services. One implementation per platform; every wait has a time limit, and a connection can
// be shut down from another thread to wake whatever is blocked on it, so servers stop promptly.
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
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.release();
    }
    return *this;
  }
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

// A socket listening on 127.0.0.1 at `port`, or at one the system picks when `port` is 0.
ErrorOr<Listener> ListenLoopback(int port = 0);
// The next connection, or an invalid socket when none arrived within `timeout`.
ErrorOr<Socket> Accept(const Socket& listener, Millis timeout);
// A connection to 127.0.0.1:port.
ErrorOr<Socket> ConnectLoopback(int port);
// Up to `size` bytes; 0 when the peer has closed; ErrDeadlineExceeded when nothing came in time.
ErrorOr<size_t> Receive(const Socket& s, char* buf, size_t size, Millis timeout);
// Every byte, or an error (a peer that went away is an error, never a signal).
Status SendAll(const Socket& s, std::string_view data);
// No more sends: the peer reads what was sent, then the end of the stream. Receiving goes on.
void ShutdownSend(const Socket& s);
// Ends the connection both ways (a listener stops accepting) and wakes every call blocked on it
// in other threads, which then fail. Later sends fail at once; later waits end by their time
// limit at the latest. The socket stays open until closed by its owner.
void ShutdownBoth(const Socket& s);
// Whether the peer has closed its side or the connection broke, without consuming data.
bool PeerClosed(const Socket& s);

}  // namespace trovane::net
