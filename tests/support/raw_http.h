// Raw HTTP exchanges over a loopback connection, for tests of the servers themselves: the
// request goes out byte for byte as given, and the answer is read up to the closed connection.
#pragma once

#include <string>
#include <string_view>

#include "net/socket.h"

namespace trovane::testing {

struct RawResponse {
  int status = 0;  // 0 when no status line came
  std::string head;
  std::string body;
};

// What arrives on `s` until the peer closes, the connection breaks or nothing comes for 5 s.
std::string readToEnd(const net::Socket& s);
// Splits a whole answer into its head and body.
RawResponse parseRaw(const std::string& all);
// Connects to 127.0.0.1:port, sends `request` and reads the answer.
RawResponse sendRaw(int port, std::string_view request);

}  // namespace trovane::testing
