// The proxy that the environment names for a request: HTTPS_PROXY or HTTP_PROXY (upper case
// first, then lower) and NO_PROXY, read the way command-line tools commonly read them. For the
// client that has no such rules of its own; loopback addresses never go through a proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovane::http {

struct EnvProxy {
  std::string server;  // "scheme://host:port", without credentials or path
  std::string user, password;
};

// Looks up one environment variable; empty when it is not set.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Whether `host` is loopback or matches an entry of `noProxy` (a comma-separated list of host
// names and domains, "*" for every host; a port in an entry is not compared).
bool bypassesProxy(std::string_view host, std::string_view noProxy);

// The proxy for a request to `host`, or none.
std::optional<EnvProxy> proxyFromEnvironment(bool https, std::string_view host,
                                             const EnvLookup& env);

}  // namespace trovane::http
