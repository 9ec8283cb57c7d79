#include "setup/update.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "base/crypto.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/version.h"
#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"
#include "setup/endpoints.h"

#ifndef TROVANE_UPDATE_PUBLIC_KEY
#error "TROVANE_UPDATE_PUBLIC_KEY (the update signing key, base64) is set by CMakeLists.txt"
#endif

namespace trovane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 64 * 1024;
constexpr size_t kHashBuffer = 256 * 1024;
constexpr std::string_view kFilePrefix = "trovane-setup-";
constexpr std::string_view kFileSuffix = ".exe";

Error mismatch() {
  return Error(
      "скачанное обновление не совпадает с описанием (возможно, его как раз заменяют); попробую "
      "позже");
}

// Stops the body once the surplus byte has been seen.
const Error& errTooLong() {
  static const Error err("обновление длиннее описанного");
  return err;
}

}  // namespace

std::string_view updatePublicKey() {
  return TROVANE_UPDATE_PUBLIC_KEY;
}

bool installableVersion(std::string_view v) {
  // It goes into a file name: a signed version never needs more than these characters.
  if (v.empty() || v.find("..") != std::string_view::npos) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+' || c == '_'))
      return false;
  return readVersion(v).has_value();
}

ErrorOr<std::optional<UpdateManifest>> CheckUpdate(const Context& ctx, http::Client& client,
                                                   const std::string& site,
                                                   std::string_view current,
                                                   std::string_view publicKey) {
  http::Request req{.url = BaseAddress(site, kSiteEndpoint) + "/i/trovane-setup.json"};
  req.headers = {{"User-Agent", userAgent()}};
  http::Response resp = TRY(client.fetch(ctx, req, kManifestLimit));
  if (resp.status != 200) return Fail(Error(fmt::format("манифест обновления: {}", resp.status)));
  if (resp.bodyError) return Fail(*resp.bodyError);
  UpdateManifest m = TRY(decodeManifest(resp.body));
  // A key that is not base64 fails the check as a wrong one does.
  auto key = base64Decode(publicKey);
  TRY(Verify(m, key ? *key : std::string()));
  if (!NewerVersion(m.Version, current)) return std::optional<UpdateManifest>();
  return std::optional<UpdateManifest>(std::move(m));
}

bool fileMatches(const std::string& path, const UpdateManifest& m) {
  auto file = File::open(path, File::Mode::Read);
  if (!file) return false;
  auto hash = SHA256::create();
  if (!hash) return false;
  std::string buf(kHashBuffer, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = file->read(buf);
    if (!n) return false;
    if (*n == 0) break;
    hash->update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  return total == m.Size && hash->hexDigest() == asciiLower(m.SHA256);
}

ErrorOr<std::string> DownloadUpdate(const Context& ctx, http::Client& client,
                                    const std::string& site, const UpdateManifest& m,
                                    const std::string& dir) {
  if (!installableVersion(m.Version))
    return Fail(Error(fmt::format("недопустимая версия обновления {}", quote(m.Version))));
  TRY(makeDirAll(dir, 0700));
  std::string target = joinPath(dir, fmt::format("{}{}{}", kFilePrefix, m.Version, kFileSuffix));
  if (fileMatches(target, m)) return target;  // downloaded before
  // Another running copy may be downloading the same version: each writes a file of its own.
  std::string part = fmt::format("{}.{:016x}.part", target, randomUint64());

  http::Request req{.url = BaseAddress(site, kSiteEndpoint) + "/i/trovane-setup.exe"};
  req.headers = {{"User-Agent", userAgent()}};
  SHA256 hash = TRY(SHA256::create());
  std::optional<File> file;
  int64_t copied = 0;
  // One byte past the size is read, so that a longer file is seen as one.
  const int64_t limit = m.Size + 1;
  auto open = [&]() -> Status {
    if (!file) file = TRY(File::open(part, File::Mode::CreateNew, 0700));
    return {};
  };
  http::Sink sink{
      .onHeaders = [&](const http::Response& r) -> Status {
        if (r.status != 200) return {};  // told by the status below, with nothing written
        return open();
      },
      .onChunk = [&](std::string_view chunk) -> Status {
        if (!file) return {};
        size_t room = static_cast<size_t>(limit - copied);
        chunk = chunk.substr(0, std::min(chunk.size(), room));
        TRY(file->write(chunk));
        hash.update(chunk);
        copied += static_cast<int64_t>(chunk.size());
        if (copied >= limit) return Fail(errTooLong());
        return {};
      },
  };

  std::optional<Error> err;
  auto resp = client.send(ctx, req, sink);
  if (!resp)
    err = resp.error();
  else if (resp->status != 200)
    err = Error(fmt::format("скачивание обновления: {}", resp->status));
  else if (resp->bodyError && !resp->bodyError->same(errTooLong()))
    err = *resp->bodyError;
  else if (Status opened = open(); !opened)  // an empty body never reached the sink
    err = opened.error();
  if (file) {
    // A copy failure wins over a close failure.
    if (Status closed = file->close(); !closed && !err) err = closed.error();
  }
  if (!err && (copied != m.Size || hash.hexDigest() != asciiLower(m.SHA256))) err = mismatch();
  if (!err) {
    if (Status renamed = renameFile(part, target); !renamed) err = renamed.error();
  }
  if (err) {
    removeFile(part).ignoreError();  // may never have been created; the failure above counts
    return Fail(*err);
  }
  return target;
}

std::string updateDir(const std::string& home) {
  std::string local = getEnv("LOCALAPPDATA");
  fs::path base = local.empty() ? pathFromUTF8(home) / "AppData" / "Local" : pathFromUTF8(local);
  return pathToUTF8(base / "trovane-setup" / "update");
}

void checkUpdates(std::stop_token stop, const std::string& site, const std::string& home,
                  const UpdateReady& ready, const UpdateCheckOptions& options) {
  if (programVersion() == "dev") return;  // development builds never update
  std::shared_ptr<http::Client> client =
      options.client ? options.client : http::NewClient({.overall = std::chrono::seconds(600)});
  // Asking the task to stop ends its waits and requests at once.
  Context life = Context().withCancel();
  std::stop_callback onStop(stop, [life] { life.cancel(); });

  if (!life.sleep(options.firstWait)) return;
  for (;;) {
    Context attempt = life.withTimeout(options.attemptLimit);
    std::optional<std::pair<UpdateManifest, std::string>> got;
    auto found = CheckUpdate(attempt, *client, site, programVersion(), options.publicKey);
    if (found && *found) {
      auto path = DownloadUpdate(attempt, *client, site, **found, updateDir(home));
      if (path) got.emplace(std::move(**found), std::move(*path));
    }
    // Failures stay silent: the next attempt comes after the retry wait.
    attempt.cancel();
    if (got) {
      ready(got->first, got->second);
      return;
    }
    if (!life.sleep(options.retryWait)) return;
  }
}

void cleanUpdateFiles(std::stop_token stop, const std::string& self, const std::string& dir,
                      std::string_view version) {
  // The old process may still be exiting and hold its file for a few seconds.
  for (int i = 0; i < 30; ++i) {
    Status removed = removeFile(self + ".old");
    if (removed || Is(removed.error(), ErrNotExist())) break;
    if (!sleepFor(stop, std::chrono::seconds(1))) return;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pathFromUTF8(dir), ec)) {
    std::string name = pathToUTF8(entry.path().filename());
    std::string_view ver = name;
    if (ver.starts_with(kFilePrefix)) ver.remove_prefix(kFilePrefix.size());
    if (ver.ends_with(kFileSuffix)) ver.remove_suffix(kFileSuffix.size());
    std::error_code same;
    if (fs::equivalent(entry.path(), pathFromUTF8(self), same)) continue;
    // Newer downloads stay for a later update.
    if (!NewerVersion(ver, version)) fs::remove_all(entry.path(), same);
  }
}

void cleanupAfterUpdate(Tasks& tasks, const std::string& home) {
  std::string self = selfPath();
  if (self.empty() || !selfUpdateSupported()) return;
  tasks.spawn([self, dir = updateDir(home), version = programVersion()](std::stop_token stop) {
    cleanUpdateFiles(stop, self, dir, version);
  });
}

}  // namespace trovane
