/*
 * Cuts an absolute address down to its scheme and host by narrowing views over the text; only the
 * two lower-cased results are copied.
 */
#include "net/url.h"

#include "base/text.h"

namespace trovane::http {

std::optional<URLParts> splitURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  for (char c : scheme)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return URLParts{.scheme = asciiLower(scheme), .host = asciiLower(host)};
}

}  // namespace trovane::http
