// The few socket calls the test servers need, one implementation per platform. Sockets are plain
// numbers here so that no system header leaks into the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovane::testing::net {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 at `port` (a free one when 0, which `port` then receives),
// or kNoSocket.
Socket listenLoopback(int& port);
// True when `s` has something to read (or a connection to accept) within `ms` milliseconds.
bool waitReadable(Socket s, int ms);
Socket acceptFrom(Socket listener);
// Bytes read, 0 at the end of the stream, negative on failure.
long receiveSome(Socket s, char* buf, size_t n);
bool sendAll(Socket s, std::string_view data);
void shutdownWrite(Socket s);
// Wakes every call blocked on `s`.
void shutdownBoth(Socket s);
void closeSocket(Socket s);

}  // namespace trovane::testing::net
