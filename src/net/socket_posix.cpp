// Loopback sockets with BSD sockets; sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket.h"

namespace trovane::net {

namespace {

// Carries out the loopback socket operations with blocking BSD calls, putting a poll in front of
// accept and recv to give them their time limit. Socket owns the descriptor, so an early return on
// failure closes it. Errors are built here from errno, which the default argument reads at the
// call itself, before a returning function's Socket is destroyed and its close can change errno.
Error sysError(std::string_view api, int code = errno) {
  return OSError(api, code, strerror(code));
}

int fd(const Socket& s) {
  return static_cast<int>(s.handle());
}

// 1: ready, 0: timed out.
ErrorOr<int> waitFor(const Socket& s, short events, Millis timeout) {
  pollfd p{fd(s), events, 0};
  for (;;) {
    // A signal restarts the wait with the full timeout, so an interrupted wait can last longer
    // than asked.
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    // Ready also covers an error or hang-up on the socket; the accept or recv that follows then
    // reports what happened.
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return Fail(sysError("poll"));
  }
}

Socket newSocket() {
  return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

void Socket::close() {
  // release marks the Socket invalid before the descriptor is closed, so a second close or the
  // destructor does nothing.
  if (valid()) ::close(static_cast<int>(release()));
}

ErrorOr<Listener> ListenLoopback(int port) {
  Socket s = newSocket();
  if (!s.valid()) return Fail(sysError("socket"));
  sockaddr_in addr = loopback(port);
  if (::bind(fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(sysError("bind"));
  if (::listen(fd(s), 64) != 0) return Fail(sysError("listen"));
  // With port 0 the system chose the port during bind, so the real one is read back into addr.
  socklen_t len = sizeof addr;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(sysError("getsockname"));
  return Listener{std::move(s), ntohs(addr.sin_port)};
}

ErrorOr<Socket> Accept(const Socket& listener, Millis timeout) {
  if (TRY(waitFor(listener, POLLIN, timeout)) == 0) return Socket();
  // The close-on-exec flag is not inherited from the listener and has to be asked for on each
  // accepted socket.
  int c = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    // The client gave up between poll and accept: nothing to serve.
    if (errno == EAGAIN || errno == ECONNABORTED || errno == EINTR) return Socket();
    return Fail(sysError("accept"));
  }
  // Small writes go out at once instead of being held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Socket(c);
}

ErrorOr<Socket> ConnectLoopback(int port) {
  Socket s = newSocket();
  if (!s.valid()) return Fail(sysError("socket"));
  sockaddr_in addr = loopback(port);
  if (::connect(fd(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(sysError("connect"));
  return s;
}

ErrorOr<size_t> Receive(const Socket& s, char* buf, size_t size, Millis timeout) {
  // A timeout is an error because a count of 0 already means that the peer has closed.
  if (TRY(waitFor(s, POLLIN, timeout)) == 0) return Fail(ErrDeadlineExceeded());
  for (;;) {
    ssize_t n = ::recv(fd(s), buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(sysError("recv"));
  }
}

Status SendAll(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("send"));
    }
    // send may take only part of the data: if 4 of 10 bytes go, the loop continues with the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ShutdownSend(const Socket& s) {
  ::shutdown(fd(s), SHUT_WR);
}

// Linux wakes blocked poll, accept, recv and send on a shut-down socket by itself.
void ShutdownBoth(const Socket& s) {
  ::shutdown(fd(s), SHUT_RDWR);
}

bool PeerClosed(const Socket& s) {
  pollfd p{fd(s), POLLIN, 0};
  // Nothing to report within zero time means the connection is idle but open.
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  // Peeking leaves the byte for the next Receive. Unread data counts as open, even if the peer's
  // end follows it.
  ssize_t n = ::recv(fd(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace trovane::net
