// Reading one HTTP/1.1 request from the bytes as they arrive. It knows nothing of sockets, so
// the server's parsing is tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http.h"

namespace trovane::httpd {

using Headers = http::Headers;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without the query
  std::string query;   // after "?", without it
  Headers headers;     // names in lower case
  std::string body;

  // The first field of that name (lower case), or empty.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;
  // The value of cookie `name` in the Cookie fields, or nullopt when none carries it.
  std::optional<std::string> cookie(std::string_view name) const;
};

inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxBody = 1024 * 1024;

// Looks at a request's head before any of its body is read: a status refuses the request, 0 lets
// it in. So a caller who may not ask is never made to wait for, or stored with, a body.
using Admit = std::function<int(const Request& head)>;

// One request per connection: the head, then as much body as Content-Length announces. However
// the bytes are cut into pieces, the outcome is the same.
class RequestReader {
 public:
  enum class State { More, Complete, Refused };

  // Bodies longer than `maxBody` are refused with 413, after `admit` has let the head in.
  explicit RequestReader(size_t maxBody = kMaxBody, Admit admit = {})
      : maxBody_(maxBody), admit_(std::move(admit)) {}

  // Takes the bytes that came next. Once the request is complete or refused, more bytes change
  // nothing; bytes after the body are not read.
  State add(std::string_view bytes);
  State state() const { return state_; }
  // True once, when the head is in and the client waits for "100 Continue" before its body.
  bool takeContinue();
  // The request, when complete.
  Request& request() { return *request_; }
  // The status that answers a refused request.
  int status() const { return status_; }

 private:
  State refuse(int status);
  State headArrived(size_t end);

  size_t maxBody_;
  Admit admit_;
  std::string data_;
  std::optional<Request> request_;  // set once the head is in
  size_t bodyStart_ = 0;
  size_t want_ = 0;
  State state_ = State::More;
  int status_ = 0;
  bool continue_ = false;
};

}  // namespace trovane::httpd
