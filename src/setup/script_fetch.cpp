#include "setup/script_fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "net/url.h"

namespace trovane {

namespace {

bool listed(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The text of a body without white space or a byte order mark around it.
std::string_view bareText(std::string_view body) {
  body = trimSpace(body);
  if (body.starts_with("\xEF\xBB\xBF")) body = trimSpace(body.substr(3));
  return body;
}

// A captive portal or an error page answers 200 with HTML. Only real HTML is refused: a
// PowerShell script may well open with a "<# ... #>" help block.
bool isWebPage(std::string_view text, const http::Headers& headers) {
  if (auto type = http::findHeader(headers, "Content-Type")) {
    std::string_view media = *type;
    if (asciiLower(trimSpace(media.substr(0, media.find(';')))) == "text/html") return true;
  }
  std::string head = asciiLower(text.substr(0, 9));
  return head.starts_with("<!doctype") || head.starts_with("<html");
}

}  // namespace

ErrorOr<std::string> fetchScript(const Context& ctx, http::Client& client, std::string_view address,
                                 const ScriptOrigin& origin) {
  http::Request req{.url = std::string(address), .headers = {{"User-Agent", userAgent()}}};
  // One byte over the limit tells a script of exactly 4 MiB from a longer one.
  auto resp = client.fetch(ctx, req, kScriptLimit + 1);
  if (!resp) {
    if (auto err = ctx.err()) return Fail(*err);
    return Fail(
        UserError(fmt::format("нет связи с сайтом {}, откуда ставится {}, проверьте интернет",
                              origin.site, origin.tool),
                  resp.error()));
  }
  if (resp->status != 200)
    return Fail(Error(fmt::format("сайт {} ответил ошибкой {} при скачивании установщика {}",
                                  origin.site, resp->status, origin.tool)));

  auto final = http::splitURL(resp->finalURL.empty() ? address : resp->finalURL);
  if (!final || !listed(origin.hosts, final->host) || !listed(origin.schemes, final->scheme)) {
    // The scheme is named only when it is what is wrong.
    std::string where = !final                              ? resp->finalURL
                        : listed(origin.hosts, final->host) ? final->scheme + "://" + final->host
                                                            : final->host;
    return Fail(Error(fmt::format(
        "установщик {} пришёл с неожиданного адреса {}, установка отменена", origin.tool, where)));
  }

  if (resp->bodyError) {
    if (auto err = ctx.err()) return Fail(*err);
    return Fail(
        UserError(fmt::format("не удалось скачать установщик {}, попробуйте ещё раз", origin.tool),
                  *resp->bodyError));
  }
  // A cut script could stop anywhere, even in the middle of a command: never run one.
  if (resp->body.size() > kScriptLimit)
    return Fail(Error(
        fmt::format("сайт {} прислал вместо установщика {} файл больше 4 МБ, установка отменена",
                    origin.site, origin.tool)));
  std::string_view text = bareText(resp->body);
  if (text.empty() || isWebPage(text, resp->headers))
    return Fail(Error(
        fmt::format("сайт {} вернул страницу вместо установщика {}", origin.site, origin.tool)));
  return std::move(resp->body);
}

}  // namespace trovane
