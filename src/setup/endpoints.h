// The service's fixed addresses and the key prefix.
#pragma once

#include <string>
#include <string_view>

namespace trovane {

inline constexpr std::string_view kKeyPrefix = "tr_sk_";
inline constexpr std::string_view kPrimaryGateway = "https://api.trovane.ru";
inline constexpr std::string_view kAlternativeEndpoint = "https://gw.trovane.net";
inline constexpr std::string_view kSiteEndpoint = "https://trovane.ru";

// A site base address ready for a path: the service's site when empty, no trailing "/".
inline std::string siteBase(std::string_view site) {
  if (site.empty()) site = kSiteEndpoint;
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site);
}

}  // namespace trovane
