// The service's fixed addresses and the key prefix.
#pragma once

#include <string_view>

namespace trovane {

inline constexpr std::string_view kKeyPrefix = "tr_sk_";
inline constexpr std::string_view kPrimaryGateway = "https://api.trovane.ru";
inline constexpr std::string_view kAlternativeEndpoint = "https://gw.trovane.net";
inline constexpr std::string_view kSiteEndpoint = "https://trovane.ru";

}  // namespace trovane
