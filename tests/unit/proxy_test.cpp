#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace trovane::http {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(Proxy, FromEnvironment) {
  struct Case {
    std::string name;
    Env env;
    bool https;
    std::string host;
    std::optional<EnvProxy> want;
  } cases[] = {
      {"nothing set", {}, true, "api.example.com", std::nullopt},
      {"https request, HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://proxy.lan:3128"}},
       true,
       "api.example.com",
       EnvProxy{.server = "http://proxy.lan:3128"}},
      {"https request ignores HTTP_PROXY",
       {{"HTTP_PROXY", "http://proxy.lan:3128"}},
       true,
       "api.example.com",
       std::nullopt},
      {"http request, HTTP_PROXY",
       {{"HTTP_PROXY", "http://proxy.lan:8080"}, {"HTTPS_PROXY", "http://other:1"}},
       false,
       "example.com",
       EnvProxy{.server = "http://proxy.lan:8080"}},
      {"lower case when upper is unset",
       {{"https_proxy", "http://lower:1"}},
       true,
       "example.com",
       EnvProxy{.server = "http://lower:1"}},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       true,
       "example.com",
       EnvProxy{.server = "http://upper:1"}},
      {"no scheme means http",
       {{"HTTPS_PROXY", "proxy.lan:3128"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan:3128"}},
      {"no port is kept as given",
       {{"HTTPS_PROXY", "proxy.lan"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan"}},
      {"scheme in lower case, host as given; path dropped",
       {{"HTTPS_PROXY", "HTTPS://Proxy.Lan:443/some/path"}},
       true,
       "example.com",
       EnvProxy{.server = "https://Proxy.Lan:443"}},
      {"surrounding space",
       {{"HTTPS_PROXY", "  http://proxy.lan:3128\t"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan:3128"}},
      {"only space: no proxy, and the lower case is not read",
       {{"HTTPS_PROXY", "   "}, {"https_proxy", "http://lower:1"}},
       true,
       "example.com",
       std::nullopt},
      {"credentials, not decoded",
       {{"HTTPS_PROXY", "http://иван:p%40ss@proxy.lan:3128"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan:3128", .user = "иван", .password = "p%40ss"}},
      {"an @ in the password: the last one ends the credentials",
       {{"HTTPS_PROXY", "http://user:a@b@proxy.lan:3128"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan:3128", .user = "user", .password = "a@b"}},
      {"user without password",
       {{"HTTPS_PROXY", "user@proxy.lan"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy.lan", .user = "user"}},
      {"loopback by name", {{"HTTPS_PROXY", "proxy:1"}}, true, "LocalHost", std::nullopt},
      {"loopback IPv4", {{"HTTP_PROXY", "proxy:1"}}, false, "127.0.0.1", std::nullopt},
      {"loopback IPv4, any of 127/8",
       {{"HTTP_PROXY", "proxy:1"}},
       false,
       "127.8.9.10",
       std::nullopt},
      {"loopback IPv6", {{"HTTP_PROXY", "proxy:1"}}, false, "[::1]", std::nullopt},
      {"loopback IPv6 bare", {{"HTTP_PROXY", "proxy:1"}}, false, "::1", std::nullopt},
      {"NO_PROXY lists the host",
       {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "intranet, example.com"}},
       true,
       "example.com",
       std::nullopt},
      {"no_proxy when NO_PROXY is unset",
       {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", "example.com"}},
       true,
       "example.com",
       std::nullopt},
      {"NO_PROXY wins over no_proxy",
       {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       true,
       "example.com",
       EnvProxy{.server = "http://proxy:1"}},
  };
  for (const auto& c : cases) {
    auto got = proxyFromEnvironment(c.https, c.host, lookupIn(c.env));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->server, c.want->server) << c.name;
    EXPECT_EQ(got->user, c.want->user) << c.name;
    EXPECT_EQ(got->password, c.want->password) << c.name;
  }
}

TEST(Proxy, NoProxyEntries) {
  struct Case {
    std::string noProxy, host;
    bool bypass;
  } cases[] = {
      {"", "example.com", false},
      {"*", "anything.org", true},
      {"example.com", "example.com", true},
      {"example.com", "API.Example.COM", true},  // subdomains, any case
      {"example.com", "badexample.com", false},  // a whole label only
      {"example.com", "example.com.evil.org", false},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {"*.example.com", "api.example.com", true},
      {"EXAMPLE.com:443", "example.com", true},  // the port is not compared
      {"10.0.0.1:8080", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {" a.org ,, b.org ", "b.org", true},  // spaces and empty entries
      {"a.org,b.org", "c.org", false},
      {"[::2]:80", "[::2]", false},  // a bracketed address keeps its port, so never matches
      {"::2", "::2", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypassesProxy(c.host, c.noProxy), c.bypass) << c.noProxy << " / " << c.host;
}

}  // namespace
}  // namespace trovane::http
