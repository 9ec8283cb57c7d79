// The setup engine, the site and the platform as the web window sees them.
#include "app/update.h"
#include "app/webui.h"
#include "setup/api.h"
#include "setup/keystore.h"
#include "setup/status.h"
#include "tools/table.h"

namespace trovane {

namespace {

// Keeps no state between calls: the address, key and client come with each one, so a changed key
// needs no new gateway.
class gateway : public WebGateway {
 public:
  ErrorOr<std::vector<std::string>> Models(const Context& ctx, const std::string& base,
                                           const std::string& key,
                                           std::shared_ptr<http::Client> client) override {
    // The temporary API object lives until this statement ends, which covers the whole Models
    // call.
    return API{base, key, std::move(client)}.Models(ctx);
  }
  ErrorOr<json::Value> Usage(const Context& ctx, std::shared_ptr<http::Client> client,
                             const std::string& site, const std::string& key) override {
    // A failed fetch returns its error from here, so usageJSON only gets a fetched report. The
    // client is dereferenced and must not be null.
    return usageJSON(TRY(FetchUsage(ctx, *client, site, key)));
  }
};

class keyStore : public WebKeyStore {
 public:
  Status Save(const std::string& stateDir, const std::string& key) override {
    return SaveKey(stateDir, key);
  }
  Status Forget(const std::string& stateDir) override { return ForgetKey(stateDir); }
};

class platform : public WebPlatform {
 public:
  explicit platform(std::function<void(bool)> titleBar) : titleBar_(std::move(titleBar)) {}
  Status ApplyUpdate(const std::string& path, const UpdateManifest& m) override {
    return applyUpdate(path, m);
  }
  void CheckUpdates(std::stop_token stop, const std::string& site, const std::string& home,
                    const UpdateReady& ready) override {
    // Where self-update is unsupported this returns at once and `ready` is not called.
    if (selfUpdateSupported()) checkUpdates(stop, site, home, ready);
  }
  void OpenURL(const std::string& url) override { openInBrowser(url); }
  void TitleBar(bool dark) override {
    // Calling an empty std::function would throw, and DefaultWebEngine passes an empty one by
    // default.
    if (titleBar_) titleBar_(dark);
  }

 private:
  std::function<void(bool)> titleBar_;
};

}  // namespace

// Copies of the returned engine share one gateway, key store and platform. The initializers must
// keep the order of WebEngine's fields.
WebEngine DefaultWebEngine(std::function<void(bool dark)> titleBar) {
  return {.gateway = std::make_shared<gateway>(),
          .keys = std::make_shared<keyStore>(),
          .targets = DefaultTargets(),
          .platform = std::make_shared<platform>(std::move(titleBar)),
          .codexReserve = DefaultTargets()->reserveCodex};
}

}  // namespace trovane
