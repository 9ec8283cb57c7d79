// Loopback sockets with Winsock; WSAStartup is done once, on first use.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "net/socket.h"
#include "os/win32.h"

namespace trovane::net {

namespace {

// Carries out the loopback socket operations with Winsock, polling before accept and recv so that
// those waits end in time. The functions that create sockets first run startup; the others work on
// a Socket that already exists and rely on that. Socket owns the handle, so early returns close
// it. Errors take their code from WSAGetLastError at the call itself, unless the caller passes one
// it already holds.
Error sysError(std::string_view api, int code = WSAGetLastError()) {
  return win::lastError(api, static_cast<DWORD>(code));
}

SOCKET sock(const Socket& s) {
  return static_cast<SOCKET>(s.handle());
}

Status startup() {
  // A static local is initialized once even when threads race here, and its result is kept, so a
  // failed start is reported again to each later caller.
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on when it fails,
  // so the code is passed along.
  if (result != 0) return Fail(sysError("WSAStartup", result));
  return {};
}

// 1: ready, 0: timed out.
ErrorOr<int> waitFor(const Socket& s, short events, Millis timeout) {
  WSAPOLLFD p{sock(s), events, 0};
  int n = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) return Fail(sysError("WSAPoll"));
  // Ready also covers an error or hang-up, which the accept or recv that follows then reports.
  return n > 0 ? 1 : 0;
}

// Overlapped like the sockets socket() makes, so that CancelIoEx reaches their blocking calls.
Socket newSocket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? Socket() : Socket(static_cast<intptr_t>(s));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

}  // namespace

void Socket::close() {
  // release marks the Socket invalid before the handle is closed, so closing twice does nothing
  // the second time.
  if (valid()) closesocket(static_cast<SOCKET>(release()));
}

ErrorOr<Listener> ListenLoopback(int port) {
  // Must come before the first socket is made, as Winsock calls fail until WSAStartup has
  // succeeded.
  TRY(startup());
  Socket s = newSocket();
  if (!s.valid()) return Fail(sysError("WSASocketW"));
  // Nobody else may take over the port while we listen on it.
  BOOL exclusive = TRUE;
  setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  sockaddr_in addr = loopback(port);
  if (bind(sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(sysError("bind"));
  if (listen(sock(s), 64) != 0) return Fail(sysError("listen"));
  // Reads back the bound address, since with port 0 the system has picked the port.
  int len = sizeof addr;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fail(sysError("getsockname"));
  return Listener{std::move(s), ntohs(addr.sin_port)};
}

ErrorOr<Socket> Accept(const Socket& listener, Millis timeout) {
  if (TRY(waitFor(listener, POLLRDNORM, timeout)) == 0) return Socket();
  SOCKET c = accept(sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    // The code is saved at once, before another call can replace it. The codes tested next mean
    // that this one connection came to nothing, so the caller sees the same invalid Socket as on a
    // timeout and can go on accepting.
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR) return Socket();
    return Fail(sysError("accept", code));
  }
  // accept has no flag for this, so child processes are kept from inheriting the handle in a
  // separate step.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  BOOL one = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return Socket(static_cast<intptr_t>(c));
}

ErrorOr<Socket> ConnectLoopback(int port) {
  TRY(startup());
  Socket s = newSocket();
  if (!s.valid()) return Fail(sysError("WSASocketW"));
  sockaddr_in addr = loopback(port);
  if (connect(sock(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Fail(sysError("connect"));
  return s;
}

ErrorOr<size_t> Receive(const Socket& s, char* buf, size_t size, Millis timeout) {
  if (TRY(waitFor(s, POLLRDNORM, timeout)) == 0) return Fail(ErrDeadlineExceeded());
  // recv takes an int length. Capping a larger size is harmless, as the caller is promised only up
  // to size bytes.
  int n = recv(sock(s), buf, static_cast<int>(size > INT_MAX ? INT_MAX : size), 0);
  if (n == SOCKET_ERROR) return Fail(sysError("recv"));
  return static_cast<size_t>(n);
}

Status SendAll(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    // send takes an int length too, so 3 GiB is offered as 2147483647 bytes first, and whatever
    // was not taken goes in later rounds.
    int chunk = static_cast<int>(data.size() > INT_MAX ? INT_MAX : data.size());
    int n = send(sock(s), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return Fail(sysError("send"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ShutdownSend(const Socket& s) {
  shutdown(sock(s), SD_SEND);
}

void ShutdownBoth(const Socket& s) {
  // Shut down before cancelling, so that a send started between the two steps already fails
  // instead of blocking anew.
  shutdown(sock(s), SD_BOTH);
  // Under Wine a shutdown wakes no call that is already blocked (sends, receives and polls sleep
  // on), so those are cancelled; the shutdown itself makes later sends fail.
  CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

bool PeerClosed(const Socket& s) {
  WSAPOLLFD p{sock(s), POLLRDNORM, 0};
  int n = WSAPoll(&p, 1, 0);
  // A poll that fails counts as closed, while no event within zero time means still open.
  if (n == SOCKET_ERROR) return true;
  if (n == 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  char c;
  // The poll above has reported the socket readable, so this peek finds data or the end of the
  // stream. It consumes nothing, and waiting data counts as open.
  int got = recv(sock(s), &c, 1, MSG_PEEK);
  return got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace trovane::net
