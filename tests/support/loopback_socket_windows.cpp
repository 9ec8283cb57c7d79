// Loopback sockets on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "loopback_socket.h"

namespace trovane::testing::net {
namespace {

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET raw(Socket s) {
  return static_cast<SOCKET>(s);
}

}  // namespace

Socket listenLoopback(int& port) {
  startup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closesocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

bool waitReadable(Socket s, int ms) {
  WSAPOLLFD p{};
  p.fd = raw(s);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, ms) > 0;
}

Socket acceptFrom(Socket listener) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<Socket>(s);
}

long receiveSome(Socket s, char* buf, size_t n) {
  int len = n > 1 << 30 ? 1 << 30 : static_cast<int>(n);
  return recv(raw(s), buf, len, 0);
}

bool sendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    int len = data.size() > 1 << 30 ? 1 << 30 : static_cast<int>(data.size());
    int sent = send(raw(s), data.data(), len, 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void shutdownWrite(Socket s) {
  shutdown(raw(s), SD_SEND);
}

void shutdownBoth(Socket s) {
  shutdown(raw(s), SD_BOTH);
}

void closeSocket(Socket s) {
  if (s != kNoSocket) closesocket(raw(s));
}

}  // namespace trovane::testing::net
