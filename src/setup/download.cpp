#include "setup/download.h"

#include <fmt/format.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/version.h"
#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"
#include "os/zipfile.h"

namespace trovane {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReleaseDocumentLimit = 8 << 20;
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr int kAttempts = 6;
constexpr std::string_view kDigestPrefix = "sha256:";

// Cancels an attempt when no data came for `limit`. Runs on a thread of its own; reset() is
// called for every chunk.
class stallTimer {
 public:
  stallTimer(Context attempt, Clock::duration limit)
      : limit_(limit),
        deadline_(Clock::now() + limit),
        thread_([this, attempt](std::stop_token stop) { run(stop, attempt); }) {}
  ~stallTimer() { thread_.request_stop(); }  // the jthread wakes and joins

  void reset() {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + limit_;
  }

 private:
  void run(std::stop_token stop, const Context& attempt) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (Clock::now() >= deadline_) {
        lock.unlock();
        attempt.cancel();
        return;
      }
      // A reset only moves the deadline later, so waking at the old one and looking again
      // is enough.
      cv_.wait_until(lock, stop, deadline_, [] { return false; });
    }
  }

  const Clock::duration limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point deadline_;
  std::jthread thread_;  // last: starts after everything it reads
};

// The state of one download across its attempts.
class download {
 public:
  download(http::Client& client, const releaseAsset& asset, File& file, const ProgressFn& progress,
           const DownloadTimings& timings, SHA256 hash)
      : client_(client),
        asset_(asset),
        file_(file),
        progress_(progress),
        timings_(timings),
        hash_(std::move(hash)),
        total_(asset.Size) {}

  // One attempt; resumes from what earlier attempts wrote.
  Status fetch(const Context& ctx);
  // The attempt's error as the caller should see it.
  Error stalled(const Context& ctx, const Error& err) const;

  int64_t received() const { return received_; }
  int64_t total() const { return total_; }
  std::string digest() { return hash_.hexDigest(); }

 private:
  Status begin(const http::Response& resp, bool resuming);
  Status take(std::string_view chunk, stallTimer& timer);

  http::Client& client_;
  const releaseAsset& asset_;
  File& file_;
  const ProgressFn& progress_;
  const DownloadTimings& timings_;
  SHA256 hash_;
  int64_t received_ = 0;
  int64_t total_ = 0;
  std::optional<Clock::time_point> lastReport_;  // none: the first chunk is always reported
};

Status download::begin(const http::Response& resp, bool resuming) {
  if (resp.status == 206 && resuming) {
    // Drop whatever a failed write may have left past the bytes we counted.
    TRY(file_.seek(static_cast<uint64_t>(received_)));
    TRY(file_.truncate(static_cast<uint64_t>(received_)));
    return {};
  }
  if (resp.status == 200) {
    // The whole file again: a server that ignores ranges, or a first attempt.
    TRY(file_.seek(0));
    TRY(file_.truncate(0));
    hash_ = TRY(SHA256::create());
    received_ = 0;
    if (resp.contentLength > 0) total_ = resp.contentLength;
    return {};
  }
  return Fail(Error(fmt::format("ошибка {}", resp.status)));
}

// Every chunk goes to the file and the hash as it comes, so the resume offset is always the
// file's length.
Status download::take(std::string_view chunk, stallTimer& timer) {
  timer.reset();
  TRY(file_.write(chunk));
  hash_.update(chunk);
  received_ += static_cast<int64_t>(chunk.size());
  auto now = Clock::now();
  if (progress_ && (!lastReport_ || now - *lastReport_ > timings_.progressEvery)) {
    progress_(received_, total_);
    lastReport_ = now;
  }
  return {};
}

Status download::fetch(const Context& ctx) {
  Context attempt = ctx.withCancel();
  stallTimer timer(attempt, timings_.stallLimit);

  http::Request req;
  req.url = asset_.URL;
  req.headers.emplace_back("User-Agent", userAgent());
  bool resuming = received_ > 0;
  if (resuming) req.headers.emplace_back("Range", fmt::format("bytes={}-", received_));

  bool started = false;
  http::Sink sink{
      .onHeaders =
          [&](const http::Response& resp) {
            started = true;
            return begin(resp, resuming);
          },
      .onChunk = [&](std::string_view chunk) { return take(chunk, timer); },
  };
  auto resp = client_.send(attempt, req, sink);
  if (!resp) return Fail(stalled(ctx, resp.error()));
  if (!started) TRY(begin(*resp, resuming));
  if (resp->bodyError) return Fail(stalled(ctx, *resp->bodyError));
  if (total_ > 0 && received_ < total_)
    return Fail(Error(fmt::format("данные оборвались на {} байтах из {}", received_, total_)));
  return {};
}

Error download::stalled(const Context& ctx, const Error& err) const {
  if (auto ended = ctx.err()) return *ended;
  if (Is(err, ErrCancelled())) return Error("сервер перестал отвечать");
  return err;
}

Error undecodable(std::string_view why) {
  Error cause{std::string(why)};
  return Wrapped(fmt::format("непонятный ответ GitHub: {}", cause.text()), cause);
}

// The string member `key` of a release object; absent counts as empty.
ErrorOr<std::string> stringField(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return std::string();
  if (!v->isString()) return Fail(undecodable(fmt::format("поле {} не строка", key)));
  return *v->string();
}

}  // namespace

ErrorOr<releaseAsset> LatestAsset(const Context& ctx, http::Client& client, std::string_view api,
                                  std::string_view name, std::string_view downloadPrefix) {
  http::Request req;
  req.url = std::string(api.empty() ? kLatestReleaseAPI : api);
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", userAgent()}};
  auto resp = client.fetch(ctx, req, kReleaseDocumentLimit);
  if (auto ended = ctx.err(); ended && Is(*ended, ErrCancelled())) return Fail(*ended);
  std::optional<Error> failed;
  if (!resp)
    failed = resp.error();
  else if (resp->bodyError)
    failed = *resp->bodyError;
  if (failed)
    return Fail(
        UserError("нет связи с GitHub, откуда скачивается OpenCode, проверьте интернет", *failed));
  if (resp->status != 200)
    return Fail(Error(fmt::format("GitHub ответил ошибкой {} при поиске OpenCode", resp->status)));

  auto doc = json::parse(resp->body);
  if (!doc)
    return Fail(
        Wrapped(fmt::format("непонятный ответ GitHub: {}", doc.error().text()), doc.error()));
  if (!doc->isObject()) return Fail(undecodable("ответ не объект"));
  std::string tag = TRY(stringField(*doc, "tag_name"));
  const json::Value* assets = doc->find("assets");
  static const json::Array none;
  if (assets && !assets->isNull() && !assets->isArray())
    return Fail(undecodable("поле assets не массив"));
  const json::Array& list = assets && assets->isArray() ? *assets->array() : none;

  // Every asset is decoded, as a document with a malformed one is not one we understand.
  std::optional<releaseAsset> chosen;
  std::string digest;
  for (const json::Value& item : list) {
    if (!item.isObject()) return Fail(undecodable("файл выпуска не объект"));
    std::string itemName = TRY(stringField(item, "name"));
    std::string url = TRY(stringField(item, "browser_download_url"));
    std::string itemDigest = TRY(stringField(item, "digest"));
    int64_t size = 0;
    if (const json::Value* s = item.find("size"); s && !s->isNull()) {
      auto n = s->asInt();
      if (!n) return Fail(undecodable("поле size не целое число"));
      size = *n;
    }
    if (!chosen && itemName == name) {
      chosen = releaseAsset{.Tag = tag, .URL = std::move(url), .Size = size};
      digest = std::move(itemDigest);
    }
  }
  if (!chosen)
    return Fail(Error(fmt::format("в последнем выпуске OpenCode ({}) нет файла {}", tag, name)));
  if (!digest.starts_with(kDigestPrefix) || digest.size() != kDigestPrefix.size() + 64)
    return Fail(Error("у установщика OpenCode нет контрольной суммы, скачивание отменено"));
  if (!chosen->URL.starts_with(downloadPrefix))
    return Fail(Error(fmt::format("неожиданный адрес установщика: {}", chosen->URL)));
  chosen->SHA256 = asciiLower(std::string_view(digest).substr(kDigestPrefix.size()));
  return *chosen;
}

Status Download(const Context& ctx, http::Client& client, std::string_view dest,
                const ProgressFn& progress, const releaseAsset& asset,
                const DownloadTimings& timings) {
  SHA256 hash = TRY(SHA256::create());
  File file = TRY(File::open(dest, File::Mode::Replace));
  download d(client, asset, file, progress, timings, std::move(hash));

  std::optional<Error> err;
  for (int n = 0; n < kAttempts; ++n) {
    if (n > 0) {
      if (auto slept = ctx.sleep(n * timings.backoffUnit); !slept) {
        err = slept.error();
        break;
      }
    }
    auto fetched = d.fetch(ctx);
    if (fetched) {
      err.reset();
      break;
    }
    err = fetched.error();
    if (Is(*err, ErrCancelled())) break;
  }
  if (auto closed = file.close(); !closed && !err) err = closed.error();

  if (err) {
    removeFile(dest).ignoreError();  // the download's failure is the one to report
    if (Is(*err, ErrCancelled())) return Fail(*err);
    return Fail(
        UserError("не удалось скачать OpenCode, проверьте интернет и попробуйте ещё раз", *err));
  }
  if (progress) progress(d.received(), d.total());
  if (d.digest() != asset.SHA256) {
    removeFile(dest).ignoreError();  // the mismatch is the one to report
    return Fail(Error(
        "скачанный файл OpenCode повреждён (не совпала контрольная сумма), попробуйте ещё раз"));
  }
  return {};
}

namespace {

// A fresh file in `folder` named after `base` that nobody else is using.
ErrorOr<std::pair<File, std::string>> createTemporary(const std::string& folder,
                                                      const std::string& base) {
  for (int attempt = 1;; ++attempt) {
    std::string name =
        joinPath(folder, fmt::format(".{}.tmp-{}", base, static_cast<uint32_t>(randomUint64())));
    auto f = File::open(name, File::Mode::CreateNew);
    if (f) return std::pair{std::move(*f), name};
    if (!Is(f.error(), ErrExist()) || attempt == 100) return Fail(f.error());
  }
}

}  // namespace

Status ExtractFile(std::string_view archive, std::string_view entry, std::string_view dest) {
  auto zip = zip::openFile(archive);
  if (!zip)
    return Fail(Wrapped(fmt::format("архив повреждён: {}", zip.error().text()), zip.error()));
  const zip::Entry* member = zip->find(entry);
  if (!member) return Fail(Error(fmt::format("в архиве нет файла {}", entry)));
  zip::Member in = TRY(zip->openMember(*member));

  std::string folder = dirName(dest);
  TRY(makeDirAll(folder, 0755));
  auto [out, tmp] = TRY(createTemporary(folder, baseName(dest)));
  auto copy = [&]() -> Status {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      size_t n = TRY(in.read(buf));
      if (n == 0) return {};
      TRY(out.write(std::string_view(buf.data(), n)));
    }
  };
  Status st = copy();
  Status closed = out.close();
  if (st && !closed) st = closed;
  if (st) st = renameFile(tmp, dest);
  if (!st) removeFile(tmp).ignoreError();  // the copy's failure is the one to report
  return st;
}

}  // namespace trovane
