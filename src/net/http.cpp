// The platform-independent parts of the HTTP client: header helpers, `fetch` and the two sets
// of client options the program uses.
#include "net/http.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "net/http_impl.h"

namespace trovane::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

// The sink's way to stop reading once `fetch` has what it may keep; never leaves `fetch`.
const Error& errBodyLimit() {
  static const Error err("достигнут предел размера ответа");
  return err;
}

}  // namespace

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

void setHeader(Headers& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& field) { return sameName(field.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

ErrorOr<Response> Client::fetch(const Context& ctx, const Request& req, size_t limit) {
  std::string body;
  Sink sink{.onChunk = [&](std::string_view chunk) -> Status {
    size_t room = limit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) return Fail(errBodyLimit());
    return {};
  }};
  Response resp = TRY(send(ctx, req, sink));
  if (resp.bodyError && resp.bodyError->same(errBodyLimit())) resp.bodyError.reset();
  resp.body = std::move(body);
  return resp;
}

ClientOptions DownloadClientOptions() {
  using namespace std::chrono_literals;
  return ClientOptions{
      .overall = 0ms,
      .tlsHandshake = 30s,
      .responseHeader = 60s,
      .proxyFromEnvironment = true,
  };
}

ClientOptions GatewayClientOptions() {
  using namespace std::chrono_literals;
  return ClientOptions{.overall = 90s, .proxyFromEnvironment = true};
}

namespace detail {

void addHeaderLine(Headers& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.starts_with("HTTP/")) return;
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += trimSpace(line);
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  headers.emplace_back(std::string(line.substr(0, colon)),
                       std::string(trimSpace(line.substr(colon + 1))));
}

int64_t contentLengthOf(const Headers& headers) {
  if (auto te = findHeader(headers, "Transfer-Encoding"); te && asciiLower(*te) != "identity")
    return -1;
  auto value = findHeader(headers, "Content-Length");
  if (!value) return -1;
  int64_t n = -1;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size() || n < 0) return -1;
  return n;
}

bool isFollowedRedirect(int status, const Headers& headers, int maxRedirects) {
  if (maxRedirects <= 0) return false;
  switch (status) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return findHeader(headers, "Location").has_value();
    default:
      return false;
  }
}

Error responseHeaderTimeout(std::chrono::milliseconds limit) {
  return Error(fmt::format("сервер не прислал заголовки ответа за {} мс", limit.count()));
}

}  // namespace detail
}  // namespace trovane::http
