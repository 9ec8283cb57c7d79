// A stand-in for the service's site on 127.0.0.1: the key's usage report ("/u/api/usage") and
// the self-update ("/i/trovane-setup.json" signed with a key the caller brings, and
// "/i/trovane-setup.exe"). Tests run it in process; tools/fake-site serves it on its own for
// demos and browser tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"
#include "setup/update.h"

namespace trovane::testing {

// An update to offer: the manifest is made from these and signed with `seed`.
struct SiteUpdate {
  std::string version = "0.1.11";
  std::string notes;
  std::string exe;   // the executable's bytes
  std::string seed;  // the 32-byte private key that signs the manifest
};

struct FakeSiteOptions {
  int port = 0;  // 0: any free port
  // The only key the report is given for (others get 401); empty accepts any key.
  std::string key;
  // The report served with status 200; none: sampleUsageReport().
  std::optional<std::string> usage;
  std::optional<SiteUpdate> update;  // none: no manifest (404)
};

// A plausible report: a limited key with a few models and requests.
std::string sampleUsageReport();

class FakeSite {
 public:
  // Throws when the update cannot be signed (a seed of the wrong length).
  explicit FakeSite(FakeSiteOptions options = {});

  // "http://127.0.0.1:<port>", the form of a site base address.
  std::string base() const { return server_.url(""); }
  int port() const { return server_.port(); }

  // The report's answer: any status, content type and body.
  void setUsage(int status, std::string contentType, std::string body);
  // Offers a signed update; the manifest and executable answer as made.
  void setUpdate(const SiteUpdate& update);
  // Serves this manifest text and executable as they are (tampered ones, for tests).
  void setUpdateFiles(std::string manifest, std::string exe);
  // The manifest currently served.
  std::string manifest() const;

  std::vector<HttpServer::Request> requests() const { return server_.requests(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  HttpServer server_;  // after the state its handlers use
};

}  // namespace trovane::testing
