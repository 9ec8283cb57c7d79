// The service's fixed addresses and the key prefix.
#pragma once

#include <string>
#include <string_view>

namespace trovane {

inline constexpr std::string_view kKeyPrefix = "tr_sk_";
inline constexpr std::string_view kPrimaryGateway = "https://api.trovane.ru";
inline constexpr std::string_view kAlternativeEndpoint = "https://gw.trovane.net";
inline constexpr std::string_view kSiteEndpoint = "https://trovane.ru";

// An address as requests are built on it: without trailing "/", `fallback` when empty.
inline std::string BaseAddress(std::string_view address, std::string_view fallback) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address.empty() ? fallback : address);
}

}  // namespace trovane
