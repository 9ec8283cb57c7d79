// Reading the proxy settings from the environment, apart from any client so it can be tested
// everywhere.
#include "net/proxy.h"

#include "base/text.h"

namespace trovane::http {

// Picks the proxy for one request from values fetched through the caller's lookup, so no real
// environment is read here. proxyFromEnvironment takes the variable for the request's scheme, lets
// bypassesProxy veto it against the exclusion list, then splits the rest into server and
// credentials. Host names compare without regard to ASCII case, and loopback hosts bypass before
// the list is read.
bool bypassesProxy(std::string_view host, std::string_view noProxy) {
  std::string h = asciiLower(host);
  if (h == "localhost" || h.starts_with("127.") || h == "::1" || h == "[::1]") return true;
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = asciiLower(trimSpace(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Only a lone colon with no bracket marks a port: "example.com:8080" becomes "example.com",
    // while "fe80::1" stays whole.
    if (size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                         entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon)
      entry.resize(colon);  // "host:port": the port is not compared
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (h == entry ||
        (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::optional<EnvProxy> proxyFromEnvironment(bool https, std::string_view host,
                                             const EnvLookup& env) {
  std::string value = https ? env("HTTPS_PROXY") : env("HTTP_PROXY");
  if (value.empty()) value = https ? env("https_proxy") : env("http_proxy");
  value = std::string(trimSpace(value));
  if (value.empty()) return std::nullopt;
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (bypassesProxy(host, noProxy)) return std::nullopt;
  EnvProxy proxy;
  std::string scheme = "http";
  if (size_t sep = value.find("://"); sep != std::string::npos) {
    scheme = asciiLower(std::string_view(value).substr(0, sep));
    value.erase(0, sep + 3);
  }
  // Cut before the search for "@", so that one in a path is not taken for the end of credentials.
  if (size_t slash = value.find('/'); slash != std::string::npos) value.resize(slash);
  if (size_t at = value.rfind('@'); at != std::string::npos) {
    std::string credentials = value.substr(0, at);
    value.erase(0, at + 1);
    size_t colon = credentials.find(':');
    proxy.user = credentials.substr(0, colon);
    if (colon != std::string::npos) proxy.password = credentials.substr(colon + 1);
  }
  proxy.server = scheme + "://" + value;
  return proxy;
}

}  // namespace trovane::http
