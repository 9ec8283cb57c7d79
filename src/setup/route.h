// The endpoint choice at start: the primary gateway whenever it answers, the alternative only
// when the primary does not and the alternative does.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "net/http.h"

namespace trovane {

// Whether anything answers GET base + "/v1/models", whatever the status.
bool reachable(const Context& ctx, http::Client& client, const std::string& base);

struct Route {
  std::string base;
  std::string site;
  bool alternative = false;  // the alternative endpoint was chosen
};

// Probes both gateways at once. Without a client, one with a 6-second limit is made. Decides as
// soon as the primary answers; the probe left behind is cancelled and waited for.
Route PickRoute(const Context& ctx, std::shared_ptr<http::Client> client, const std::string& base,
                const std::string& site, const std::string& altBase, const std::string& altSite);

}  // namespace trovane
