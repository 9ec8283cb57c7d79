// The parts of an absolute address that decide where a request really went.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovane::http {

struct URLParts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without port, user information or IPv6 brackets
};

// The scheme and host of "scheme://[user@]host[:port][/…]"; none for anything else.
std::optional<URLParts> splitURL(std::string_view url);

}  // namespace trovane::http
