// Self-update: the signed manifest on the site, the check and download of a newer executable
// into the update folder, and the clean-up after an update was applied. Moving the running
// executable aside and starting the new one is the front end's part (app/update.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "net/http.h"
#include "setup/manifest.h"

namespace trovane {

// The key that release manifests are signed with, as 44 characters of base64 (a build setting).
std::string_view updatePublicKey();

// Whether the site publishes this platform's build. Only then does the program check for
// updates and clean up after one: the site's executable would destroy any other build.
bool selfUpdateSupported();

// Whether a manifest's version can be installed: readable as numbers (else it is never newer
// than a release) and safe as part of a file name.
bool installableVersion(std::string_view version);

// Fetches and verifies the site's manifest against `publicKey` (base64); the manifest when it
// offers a version newer than `current`, else none.
ErrorOr<std::optional<UpdateManifest>> CheckUpdate(const Context& ctx, http::Client& client,
                                                   const std::string& site,
                                                   std::string_view current,
                                                   std::string_view publicKey = updatePublicKey());
// Downloads the offered executable into `dir` and checks it against the manifest; the verified
// file's path. A file verified before is used as it is. Each download writes a file of its own,
// so that two running copies of the program never write into each other's.
ErrorOr<std::string> DownloadUpdate(const Context& ctx, http::Client& client,
                                    const std::string& site, const UpdateManifest& m,
                                    const std::string& dir);
// Whether the file has the manifest's size and digest.
bool fileMatches(const std::string& path, const UpdateManifest& m);

// The folder for downloaded updates (LOCALAPPDATA, else under `home`).
std::string updateDir(const std::string& home);

// How the check task paces itself and whom it trusts; tests shorten the waits and bring a key
// of their own.
struct UpdateCheckOptions {
  std::chrono::milliseconds firstWait{3'000};
  std::chrono::milliseconds retryWait{6 * 3600 * 1000};
  std::chrono::milliseconds attemptLimit{600'000};
  std::string publicKey = std::string(updatePublicKey());
  std::shared_ptr<http::Client> client;  // empty: a client with a 600-second limit
};

using UpdateReady = std::function<void(const UpdateManifest&, const std::string& path)>;

// Checks the site until a newer executable has been downloaded and verified, then calls `ready`
// once and returns. Failures are retried later and not reported. A "dev" build never checks.
// Returns early when `stop` is requested.
void checkUpdates(std::stop_token stop, const std::string& site, const std::string& home,
                  const UpdateReady& ready, const UpdateCheckOptions& options = {});

// Deletes `self`.old (retrying for up to 30 seconds while the old process still holds it) and
// the downloads in `dir` that are not newer than `version`. Stops early when asked.
void cleanUpdateFiles(std::stop_token stop, const std::string& self, const std::string& dir,
                      std::string_view version);
// Starts that clean-up for this program as one of `tasks`; joining them stops the waiting at
// once. No task when the executable's path is unknown or the platform has no self-update (a
// ".old" file there is none of ours).
void cleanupAfterUpdate(Tasks& tasks, const std::string& home);

}  // namespace trovane
