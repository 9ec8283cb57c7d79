#include "setup/status.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "setup/api.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

constexpr size_t kReportLimit = 2 << 20;

// The rows of an array member, each an object (absent or null: none).
ErrorOr<const json::Array*> rowsOf(const json::Value& report, std::string_view key) {
  const json::Array* rows = TRY(report.arrayMember(key));
  if (!rows) return nullptr;
  for (const json::Value& row : *rows)
    if (!row.isObject()) return Fail(Error(fmt::format("строка {} не объект", key)));
  return rows;
}

// The service's own site host, named in the no-connection message whatever address was used.
std::string_view siteHost() {
  std::string_view host = kSiteEndpoint;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  return host;
}

}  // namespace

const Error& ErrUsageUnavailable() {
  static const Error err("статистика пока недоступна");
  return err;
}

// Members of the report: absent or null reads as empty, another type fails the decoding.
ErrorOr<Usage> decodeUsage(const json::Value& answer) {
  if (!answer.isObject()) return Fail(Error("отчёт не объект"));
  Usage u;
  u.KeyPrefix = TRY(answer.stringMember("keyPrefix"));
  u.Active = TRY(answer.boolMember("active"));
  u.HasLimit = TRY(answer.boolMember("hasLimit"));
  u.Spent = TRY(answer.intMember("spent"));
  u.Limit = TRY(answer.intMember("limit"));
  u.Remaining = TRY(answer.intMember("remaining"));
  u.Percent = TRY(answer.intMember("percent"));
  u.Note = TRY(answer.stringMember("note"));
  if (const json::Array* rows = TRY(rowsOf(answer, "models")))
    for (const json::Value& row : *rows)
      u.Models.push_back({.Model = TRY(row.stringMember("model")),
                          .Billed = TRY(row.intMember("billed")),
                          .Requests = TRY(row.intMember("requests"))});
  if (const json::Array* rows = TRY(rowsOf(answer, "requests")))
    for (const json::Value& row : *rows)
      u.Requests.push_back({.Time = TRY(row.stringMember("time")),
                            .Model = TRY(row.stringMember("model")),
                            .BilledTotal = TRY(row.intMember("billedTotal"))});
  u.BalanceURL = TRY(answer.stringMember("balanceUrl"));
  u.HelpURL = TRY(answer.stringMember("helpUrl"));
  u.TopUpURL = TRY(answer.stringMember("topUpUrl"));
  u.SiteURL = TRY(answer.stringMember("siteUrl"));
  u.Generated = TRY(answer.stringMember("generatedAt"));
  return u;
}

json::Value usageJSON(const Usage& u) {
  json::Array models, requests;
  for (const auto& m : u.Models) {
    json::Object row;
    row.emplace("model", m.Model);
    row.emplace("billed", m.Billed);
    row.emplace("requests", m.Requests);
    models.emplace_back(std::move(row));
  }
  for (const auto& q : u.Requests) {
    json::Object row;
    row.emplace("time", q.Time);
    row.emplace("model", q.Model);
    row.emplace("billedTotal", q.BilledTotal);
    requests.emplace_back(std::move(row));
  }
  json::Object out;
  out.emplace("keyPrefix", u.KeyPrefix);
  out.emplace("active", u.Active);
  out.emplace("hasLimit", u.HasLimit);
  out.emplace("spent", u.Spent);
  out.emplace("limit", u.Limit);
  out.emplace("remaining", u.Remaining);
  out.emplace("percent", u.Percent);
  if (!u.Note.empty()) out.emplace("note", u.Note);
  out.emplace("models", std::move(models));
  out.emplace("requests", std::move(requests));
  out.emplace("balanceUrl", u.BalanceURL);
  out.emplace("helpUrl", u.HelpURL);
  out.emplace("topUpUrl", u.TopUpURL);
  out.emplace("siteUrl", u.SiteURL);
  out.emplace("generatedAt", u.Generated);
  return out;
}

ErrorOr<Usage> FetchUsage(const Context& ctx, http::Client& client, const std::string& site,
                          const std::string& key) {
  http::Request req{.url = BaseAddress(site, kSiteEndpoint) + "/u/api/usage"};
  req.headers = {{"Authorization", "Bearer " + key}, {"User-Agent", userAgent()}};

  auto resp = client.fetch(ctx, req, kReportLimit);
  if (!resp) return Fail(UserError(fmt::format("нет связи с {}", siteHost()), resp.error()));
  // A body cut short counts as far as it came: the status and the decoding decide.
  if (resp->status == 401) return Fail(ErrKeyRejected());
  std::string type = asciiLower(http::findHeader(resp->headers, "Content-Type").value_or(""));
  if (resp->status == 404 || type.find("json") == std::string::npos)
    return Fail(ErrUsageUnavailable());
  if (resp->status == 200) {
    auto doc = json::parse(resp->body);
    if (!doc) return Fail(ErrUsageUnavailable());
    auto usage = decodeUsage(*doc);
    if (!usage) return Fail(ErrUsageUnavailable());
    return usage;
  }
  return Fail(Error(fmt::format("сайт ответил ошибкой {}", resp->status)));
}

}  // namespace trovane
