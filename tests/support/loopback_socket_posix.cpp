// Loopback sockets on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback_socket.h"

namespace trovane::testing::net {

Socket listenLoopback(int& port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

bool waitReadable(Socket s, int ms) {
  pollfd p{.fd = static_cast<int>(s), .events = POLLIN, .revents = 0};
  int n = poll(&p, 1, ms);
  return n > 0;
}

Socket acceptFrom(Socket listener) {
  int s = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return kNoSocket;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

long receiveSome(Socket s, char* buf, size_t n) {
  for (;;) {
    ssize_t got = recv(static_cast<int>(s), buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void shutdownWrite(Socket s) {
  shutdown(static_cast<int>(s), SHUT_WR);
}

void shutdownBoth(Socket s) {
  shutdown(static_cast<int>(s), SHUT_RDWR);
}

void closeSocket(Socket s) {
  if (s != kNoSocket) close(static_cast<int>(s));
}

}  // namespace trovane::testing::net
