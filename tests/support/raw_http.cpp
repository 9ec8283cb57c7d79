#include "raw_http.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trovane::testing {

using namespace std::chrono_literals;

std::string readToEnd(const net::Socket& s) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = net::Receive(s, buf, sizeof buf, 5s);
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

RawResponse parseRaw(const std::string& all) {
  RawResponse r;
  size_t end = all.find("\r\n\r\n");
  r.head = all.substr(0, end);
  r.body = end == std::string::npos ? "" : all.substr(end + 4);
  if (all.starts_with("HTTP/1.1 ") && all.size() >= 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

RawResponse sendRaw(int port, std::string_view request) {
  auto s = net::ConnectLoopback(port);
  if (!s) {
    ADD_FAILURE() << "connect: " << s.error().text();
    return {};
  }
  auto sent = net::SendAll(*s, request);
  EXPECT_TRUE(sent) << sent.error().text();
  return parseRaw(readToEnd(*s));
}

}  // namespace trovane::testing
