/*
 * Downloads the installer script of Claude Code and hands its text back only once it has passed
 * every check here; nothing is run. fetchClaudeScript goes through the addresses in order and
 * returns the first accepted script, or else the last error. The caller's lists of hosts and
 * schemes are applied to the address where the redirects ended, so they have to cover redirect
 * targets as well.
 */
#include "setup/claude_script.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/version.h"
#include "net/url.h"

namespace trovane {

namespace {

// Compares whole strings, so a listed host does not let its subdomains in.
bool listed(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

ErrorOr<std::string> fetchClaudeScriptFrom(const Context& ctx, http::Client& client,
                                           std::string_view address,
                                           std::span<const std::string_view> hosts,
                                           std::span<const std::string_view> schemes) {
  http::Request req{.url = std::string(address), .headers = {{"User-Agent", userAgent()}}};
  // One byte over the limit tells a script of exactly 4 MiB from a longer one.
  auto resp = client.fetch(ctx, req, kClaudeScriptLimit + 1);
  // The context is asked first, so that a cancelled run is not reported as a missing connection.
  if (!resp) {
    if (auto err = ctx.err()) return Fail(*err);
    return Fail(
        UserError("нет связи с сайтом Anthropic, откуда ставится Claude Code, проверьте интернет",
                  resp.error()));
  }
  if (resp->status != 200)
    return Fail(Error(fmt::format(
        "сайт Anthropic ответил ошибкой {} при скачивании установщика Claude Code", resp->status)));

  // Without a final address the requested one is checked, so it has to be on both lists too.
  auto final = http::splitURL(resp->finalURL.empty() ? address : resp->finalURL);
  if (!final || !listed(hosts, final->host) || !listed(schemes, final->scheme)) {
    // The scheme is named only when it is what is wrong.
    std::string where = !final                       ? resp->finalURL
                        : listed(hosts, final->host) ? final->scheme + "://" + final->host
                                                     : final->host;
    return Fail(Error(fmt::format(
        "установщик Claude Code пришёл с неожиданного адреса {}, установка отменена", where)));
  }

  if (resp->bodyError) {
    if (auto err = ctx.err()) return Fail(*err);
    return Fail(UserError("не удалось скачать установщик Claude Code, попробуйте ещё раз",
                          *resp->bodyError));
  }
  // A cut script could stop anywhere, even in the middle of a command: never run one.
  if (resp->body.size() > kClaudeScriptLimit)
    return Fail(
        Error("сайт Anthropic прислал вместо установщика Claude Code файл больше 4 МБ, установка "
              "отменена"));
  // The trimmed view serves only this test, and the body is returned unchanged. A blank line
  // followed by "<html>" is refused, while "#!/bin/sh" passes.
  std::string_view text = trimSpace(resp->body);
  if (text.empty() || text.starts_with('<'))
    return Fail(Error("сайт Anthropic вернул страницу вместо установщика Claude Code"));
  return std::move(resp->body);
}

ErrorOr<std::string> fetchClaudeScript(const Context& ctx, http::Client& client,
                                       std::span<const std::string_view> addresses,
                                       std::span<const std::string_view> hosts,
                                       std::span<const std::string_view> schemes) {
  std::optional<Error> last;
  for (std::string_view address : addresses) {
    auto script = fetchClaudeScriptFrom(ctx, client, address, hosts, schemes);
    if (script) return script;
    // A cancel ends the loop at once instead of going on to the next address.
    if (auto err = ctx.err()) return Fail(*err);
    last = script.error();
  }
  // Reached only with an empty address list, since each failed attempt sets `last`.
  if (!last) return Fail(Error("нет адреса установщика Claude Code"));
  return Fail(*last);
}

}  // namespace trovane
