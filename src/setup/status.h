// The key's usage report from the service's site: what has been spent, what is left, per model
// and per request, for the window's balance page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace trovane {

struct Usage {
  struct ModelRow {
    std::string Model;
    int64_t Billed = 0;
    int64_t Requests = 0;
  };
  struct RequestRow {
    std::string Time;
    std::string Model;
    int64_t BilledTotal = 0;
  };

  std::string KeyPrefix;
  bool Active = false;
  bool HasLimit = false;
  int64_t Spent = 0;
  int64_t Limit = 0;
  int64_t Remaining = 0;
  int64_t Percent = 0;
  std::string Note;
  std::vector<ModelRow> Models;
  std::vector<RequestRow> Requests;
  std::string BalanceURL;
  std::string HelpURL;
  std::string TopUpURL;
  std::string SiteURL;
  std::string Generated;
};

// The site has no report for this key or this version of the site (recognised by identity).
const Error& ErrUsageUnavailable();

// Asks the site at `site` (empty: the service's site) for the key's report. A refused key is
// ErrKeyRejected; a missing, non-JSON or undecodable report is ErrUsageUnavailable.
ErrorOr<Usage> FetchUsage(const Context& ctx, http::Client& client, const std::string& site,
                          const std::string& key);

// The report from the site's JSON answer; other keys are ignored.
ErrorOr<Usage> decodeUsage(const json::Value& answer);
// The report for the page, under the site's own keys ("note" only when there is one).
json::Value usageJSON(const Usage& usage);

}  // namespace trovane
