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

Error badSignature() {
  return Error("подпись обновления не сходится");
}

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

// A version goes into a file name; a signed one never needs more than these characters.
bool safeVersion(std::string_view v) {
  if (v.empty() || v.find("..") != std::string_view::npos) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+' || c == '_'))
      return false;
  return true;
}

}  // namespace

Version splitVersion(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with("v")) s.remove_prefix(1);
  Version v;
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    v.pre = std::string(s.substr(dash + 1));
  }
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    if (part.empty() && dot == std::string_view::npos && i > 0) break;  // missing parts are 0
    long long n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || part.empty())
      return Version{.pre = "dev"};
    v.nums[i] = n;
    if (dot == std::string_view::npos) break;
  }
  return v;
}

bool NewerVersion(std::string_view candidate, std::string_view current) {
  Version a = splitVersion(candidate), b = splitVersion(current);
  if (a.nums != b.nums) return a.nums > b.nums;
  // Equal numbers: only a release replaces a pre-release.
  return a.pre.empty() && !b.pre.empty();
}

std::string_view updatePublicKey() {
  return TROVANE_UPDATE_PUBLIC_KEY;
}

std::string UpdateMessage(const UpdateManifest& m) {
  return fmt::format("trovane-setup-update\n{}\n{}\n{}\n", m.Version, asciiLower(m.SHA256), m.Size);
}

Status Verify(const UpdateManifest& m, std::string_view publicKey) {
  auto sig = base64Decode(m.Sig);
  if (!sig || publicKey.size() != 32) return Fail(badSignature());
  if (!ed25519Verify(publicKey, UpdateMessage(m), *sig)) return Fail(badSignature());
  if (m.SHA256.size() != 64 || m.Size <= 0 || m.Version.empty())
    return Fail(Error("неполное описание обновления"));
  return {};
}

ErrorOr<UpdateManifest> SignManifest(std::string_view seed, std::string version, std::string notes,
                                     std::string_view exe) {
  UpdateManifest m{.Version = std::move(version),
                   .SHA256 = TRY(sha256Hex(exe)),
                   .Size = static_cast<int64_t>(exe.size()),
                   .Notes = std::move(notes)};
  m.Sig = base64Encode(TRY(ed25519Sign(seed, UpdateMessage(m))));
  return m;
}

ErrorOr<UpdateManifest> decodeManifest(std::string_view text) {
  json::Value doc = TRY(json::parse(text));
  if (!doc.isObject()) return Fail(Error("описание обновления не объект"));
  UpdateManifest m;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    const json::Value* v = doc.find(key);
    if (!v || v->isNull()) return {};
    if (!v->isString())
      return Fail(Error(fmt::format("описание обновления: поле {} не строка", key)));
    out = *v->string();
    return {};
  };
  TRY(str("version", m.Version));
  TRY(str("sha256", m.SHA256));
  TRY(str("notes", m.Notes));
  TRY(str("sig", m.Sig));
  if (const json::Value* v = doc.find("size"); v && !v->isNull()) {
    auto n = v->asInt();
    if (!n) return Fail(Error("описание обновления: поле size не целое число"));
    m.Size = *n;
  }
  return m;
}

json::Value manifestJSON(const UpdateManifest& m) {
  json::Object o{{"version", m.Version}, {"sha256", m.SHA256}, {"size", m.Size}, {"sig", m.Sig}};
  if (!m.Notes.empty()) o.emplace("notes", m.Notes);
  return o;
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
  auto key = base64Decode(publicKey);
  if (!key) return Fail(badSignature());
  TRY(Verify(m, *key));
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
  if (!safeVersion(m.Version))
    return Fail(Error(fmt::format("недопустимая версия обновления {}", quote(m.Version))));
  TRY(makeDirAll(dir, 0700));
  std::string target = joinPath(dir, fmt::format("{}{}{}", kFilePrefix, m.Version, kFileSuffix));
  if (fileMatches(target, m)) return target;  // downloaded before
  std::string part = target + ".part";

  http::Request req{.url = BaseAddress(site, kSiteEndpoint) + "/i/trovane-setup.exe"};
  req.headers = {{"User-Agent", userAgent()}};
  SHA256 hash = TRY(SHA256::create());
  std::optional<File> file;
  int64_t copied = 0;
  // One byte past the size is read, so that a longer file is seen as one.
  const int64_t limit = m.Size + 1;
  auto open = [&]() -> Status {
    if (!file) file = TRY(File::open(part, File::Mode::Replace, 0700));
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

std::jthread cleanupAfterUpdate(const std::string& home) {
  std::string self = selfPath();
  if (self.empty()) return {};
  return std::jthread([self, dir = updateDir(home), version = programVersion()](
                          std::stop_token stop) { cleanUpdateFiles(stop, self, dir, version); });
}

}  // namespace trovane
