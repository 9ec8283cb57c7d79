// The setup engine as the web window sees it. Pieces that this version does not have yet
// answer with an honest error instead of pretending.
#include "app/webui.h"
#include "setup/api.h"
#include "setup/keystore.h"

namespace trovane {

namespace {

Error notBuilt(std::string_view what) {
  return UserError(std::string(what) + " в этой версии программы ещё не поддерживается");
}

}  // namespace

namespace {

class gateway : public WebGateway {
 public:
  ErrorOr<std::vector<std::string>> Models(const Context& ctx, const std::string& base,
                                           const std::string& key,
                                           std::shared_ptr<http::Client> client) override {
    return API{base, key, std::move(client)}.Models(ctx);
  }
  ErrorOr<json::Value> Usage(const Context&, std::shared_ptr<http::Client>, const std::string&,
                             const std::string&) override {
    return Fail(notBuilt("статистика расхода"));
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
  Status ApplyUpdate(const std::string&) override { return Fail(notBuilt("обновление")); }
  void OpenURL(const std::string& url) override { openInBrowser(url); }
  void TitleBar(bool dark) override {
    if (titleBar_) titleBar_(dark);
  }

 private:
  std::function<void(bool)> titleBar_;
};

}  // namespace

WebEngine DefaultWebEngine(std::function<void(bool dark)> titleBar) {
  return {.gateway = std::make_shared<gateway>(),
          .keys = std::make_shared<keyStore>(),
          .targets = DefaultTargets(),
          .platform = std::make_shared<platform>(std::move(titleBar))};
}

}  // namespace trovane
