#include "setup/status.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "setup/api.h"
#include "setup/endpoints.h"

namespace trovane {

namespace {

constexpr size_t kReportLimit = 2 << 20;

// Members of the report: absent or null reads as empty, another type fails the decoding.
struct Reader {
  const json::Value& obj;

  Status str(std::string_view key, std::string& out) const {
    out = TRY(obj.stringMember(key));
    return {};
  }
  Status boolean(std::string_view key, bool& out) const {
    const json::Value* v = obj.find(key);
    if (!v || v->isNull()) return {};
    if (!v->isBool()) return Fail(Error(fmt::format("поле {} не логическое", key)));
    out = *v->boolean();
    return {};
  }
  Status integer(std::string_view key, int64_t& out) const {
    out = TRY(obj.intMember(key));
    return {};
  }
  // Calls `row` for every element of an array member, each an object.
  template <typename Fn>
  Status rows(std::string_view key, Fn row) const {
    const json::Value* v = obj.find(key);
    if (!v || v->isNull()) return {};
    if (!v->isArray()) return Fail(Error(fmt::format("поле {} не массив", key)));
    for (const json::Value& item : *v->array()) {
      if (!item.isObject()) return Fail(Error(fmt::format("строка {} не объект", key)));
      TRY(row(Reader{item}));
    }
    return {};
  }
};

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

ErrorOr<Usage> decodeUsage(const json::Value& answer) {
  if (!answer.isObject()) return Fail(Error("отчёт не объект"));
  Reader r{answer};
  Usage u;
  TRY(r.str("keyPrefix", u.KeyPrefix));
  TRY(r.boolean("active", u.Active));
  TRY(r.boolean("hasLimit", u.HasLimit));
  TRY(r.integer("spent", u.Spent));
  TRY(r.integer("limit", u.Limit));
  TRY(r.integer("remaining", u.Remaining));
  TRY(r.integer("percent", u.Percent));
  TRY(r.str("note", u.Note));
  TRY(r.rows("models", [&u](const Reader& row) -> Status {
    Usage::ModelRow m;
    TRY(row.str("model", m.Model));
    TRY(row.integer("billed", m.Billed));
    TRY(row.integer("requests", m.Requests));
    u.Models.push_back(std::move(m));
    return {};
  }));
  TRY(r.rows("requests", [&u](const Reader& row) -> Status {
    Usage::RequestRow q;
    TRY(row.str("time", q.Time));
    TRY(row.str("model", q.Model));
    TRY(row.integer("billedTotal", q.BilledTotal));
    u.Requests.push_back(std::move(q));
    return {};
  }));
  TRY(r.str("balanceUrl", u.BalanceURL));
  TRY(r.str("helpUrl", u.HelpURL));
  TRY(r.str("topUpUrl", u.TopUpURL));
  TRY(r.str("siteUrl", u.SiteURL));
  TRY(r.str("generatedAt", u.Generated));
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
