// Fetching OpenCode's installers from its GitHub releases: the latest release's asset with its
// published SHA-256 digest, a resumable download that checks that digest, and unpacking one
// file from a zip archive without leaving a half-written target behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace trovane {

// Where releases are looked up and where their files may come from. Tests point both at a
// loopback server.
inline constexpr std::string_view kLatestReleaseAPI =
    "https://api.github.com/repos/anomalyco/opencode/releases/latest";
inline constexpr std::string_view kReleaseDownloadPrefix =
    "https://github.com/anomalyco/opencode/releases/download/";

struct releaseAsset {
  std::string Tag;     // the release's tag, shown in progress texts
  std::string URL;     // where the file is downloaded from
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Size = 0;    // bytes, from the release metadata

  bool operator==(const releaseAsset&) const = default;
};

// Looks up the latest release (at `api`, or the default when empty) and picks the asset named
// exactly `name`. Refuses an asset without a SHA-256 digest or outside the release area.
ErrorOr<releaseAsset> LatestAsset(const Context& ctx, http::Client& client, std::string_view api,
                                  std::string_view name,
                                  std::string_view downloadPrefix = kReleaseDownloadPrefix);

// Called with the bytes received so far and the expected total (0 or less when unknown).
using ProgressFn = std::function<void(int64_t received, int64_t total)>;

// The time limits of a download; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds stallLimit{60'000};  // no byte for this long fails the attempt
  std::chrono::milliseconds backoffUnit{2'000};  // attempt n waits n units first
  std::chrono::milliseconds progressEvery{150};  // at most one progress report per period
};

// Downloads `asset` to `dest` (UTF-8) with up to six attempts that resume where the last one
// stopped, and checks its digest. On any failure `dest` is deleted; a cancellation comes back
// as it is.
Status Download(const Context& ctx, http::Client& client, std::string_view dest,
                const ProgressFn& progress, const releaseAsset& asset,
                const DownloadTimings& timings = {});

// Unpacks the member named `entry` of the zip archive at `archive` to `dest` (paths in UTF-8).
// The target is replaced in one rename, so it is either the old file or the complete new one.
Status ExtractFile(std::string_view archive, std::string_view entry, std::string_view dest);

}  // namespace trovane
