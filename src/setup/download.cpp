// The resumable download of a release's file: attempts that resume where the last one stopped,
// a stall timer per attempt, and a writer that puts the body in the file and hashes it on tasks
// of their own, so the digest is checked without holding up the receiving.
#include "setup/download.h"

#include <fmt/format.h>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/crypto.h"
#include "base/tasks.h"
#include "base/version.h"
#include "os/files.h"
#include "os/openfile.h"

namespace trovane {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttempts = 6;

// Cancels an attempt when no data came for `limit`. Runs as a task of its own; reset() is
// called for every chunk.
class stallTimer {
 public:
  stallTimer(Context attempt, Clock::duration limit)
      : limit_(limit), deadline_(Clock::now() + limit) {
    task_.spawn([this, attempt](std::stop_token) { run(attempt); });
  }
  ~stallTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    task_.join();
  }

  void reset() {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + limit_;
  }

 private:
  // The waits watch a flag of their own rather than the task's stop token: with MinGW's
  // libstdc++ 12 a stop request that wakes a waiter can lose the wake-up that the waiter's
  // stop_callback then waits for, and the join hangs.
  void run(const Context& attempt) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (Clock::now() >= deadline_) {
        lock.unlock();
        attempt.cancel();
        return;
      }
      // A reset only moves the deadline later, so waking at the old one and looking again
      // is enough. The wait reads its time unlocked: it gets a copy.
      Clock::time_point until = deadline_;
      cv_.wait_until(lock, until, [this] { return stopping_; });
    }
  }

  const Clock::duration limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point deadline_;
  bool stopping_ = false;  // under mu_
  Tasks task_;
};

// Writes the body to the file and hashes it without holding up the receiving thread, which only
// copies each chunk into a buffer. One task of this object writes the full buffers to the file
// in order, another hashes each buffer once it is in the file, so the hash never covers a byte
// the file lacks. A small ring of buffers bounds memory whatever the file's size. Both tasks
// live as long as the object and stop at once when it goes.
class bodyWriter {
 public:
  bodyWriter(File& file, SHA256 hash) : file_(file), hash_(std::move(hash)) {
    tasks_.spawn([this](std::stop_token) { writeLoop(); });
    tasks_.spawn([this](std::stop_token) { hashLoop(); });
  }
  // Both tasks stop at once, by a flag of their own for the reason stallTimer gives.
  ~bodyWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    toWrite_.notify_all();
    toHash_.notify_all();
    tasks_.join();
  }
  bodyWriter(const bodyWriter&) = delete;
  bodyWriter& operator=(const bodyWriter&) = delete;

  // Takes the next chunk of the body; waits for a free buffer while the file or the hash is
  // behind. A failed write comes back here (or from `settle`).
  Status add(const Context& ctx, std::string_view chunk);
  // Hands over what is buffered and waits until all of it is written and hashed; the file is
  // the caller's again then. After a failed write, what came after it is dropped and the
  // write's error returned.
  Status settle(const Context& ctx);
  // Settles, then starts the count and the hash over for a body that starts over; the caller
  // empties the file.
  Status restart(const Context& ctx);
  // Settles; the 64 lower-case hex digits of the hash of everything written.
  ErrorOr<std::string> hexDigest(const Context& ctx);

  // Bytes taken since the start, for progress.
  int64_t received() const { return received_; }

 private:
  // Large buffers keep the hand-overs between the threads (and their wake-ups) rare; a few
  // of them cover the moments when the disk or the hash falls behind.
  static constexpr size_t kBufferSize = 1024 * 1024;
  static constexpr size_t kBuffers = 8;

  char* buffer(uint64_t number) { return buffers_[number % kBuffers].get(); }
  // Passes the buffer being filled on to the writing thread.
  void handOver();
  // Waits until `ready()` holds under the lock, or `ctx` ends (its error then).
  template <typename Ready>
  Status wait(const Context& ctx, Ready ready);
  void writeLoop();
  // Writes `data`, counting in `done` what reached the file, also when a write fails.
  Status writeInPieces(std::string_view data, size_t& done);
  void hashLoop();

  File& file_;
  SHA256 hash_;  // the hashing thread's, and the caller's when settled
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_;
  std::array<size_t, kBuffers> lengths_{};

  std::mutex mu_;
  std::condition_variable_any toWrite_;  // for the writing thread
  std::condition_variable_any toHash_;   // for the hashing thread
  std::condition_variable_any done_;     // for the receiving side
  // Buffers are numbered in the order they are filled; number n is buffers_[n % kBuffers].
  uint64_t filled_ = 0;               // handed over by the receiving side (which alone writes it)
  uint64_t written_ = 0;              // under mu_: in the file
  uint64_t hashed_ = 0;               // under mu_: hashed, free again
  int64_t writtenBytes_ = 0;          // under mu_
  std::optional<Error> writeFailed_;  // under mu_: writing stopped; the last buffer in part
  bool stopping_ = false;             // under mu_: the object is going

  size_t inBuffer_ = 0;   // the receiving side's: bytes in buffer number `filled_`
  int64_t received_ = 0;  // the receiving side's

  Tasks tasks_;
};

Status bodyWriter::add(const Context& ctx, std::string_view chunk) {
  while (!chunk.empty()) {
    if (inBuffer_ == 0) {
      // A buffer is free again once it is hashed. With none free, the receiving side waits
      // until half of them are and then takes a burst, rather than waking for every buffer:
      // the hash is the slowest stage and needs the core that the wake-ups would take.
      bool full = false;
      {
        std::lock_guard lock(mu_);
        full = filled_ - hashed_ == kBuffers;
      }
      if (full)
        TRY(wait(ctx, [this] { return filled_ - hashed_ <= kBuffers / 2 || writeFailed_; }));
      std::lock_guard lock(mu_);
      if (writeFailed_) return Fail(*writeFailed_);
      auto& b = buffers_[filled_ % kBuffers];
      if (!b) b = std::make_unique<char[]>(kBufferSize);
    }
    size_t n = std::min(kBufferSize - inBuffer_, chunk.size());
    std::memcpy(buffer(filled_) + inBuffer_, chunk.data(), n);
    inBuffer_ += n;
    received_ += static_cast<int64_t>(n);
    chunk.remove_prefix(n);
    if (inBuffer_ == kBufferSize) handOver();
  }
  return {};
}

void bodyWriter::handOver() {
  if (inBuffer_ == 0) return;
  {
    std::lock_guard lock(mu_);
    lengths_[filled_ % kBuffers] = std::exchange(inBuffer_, 0);
    ++filled_;
  }
  toWrite_.notify_one();
}

Status bodyWriter::settle(const Context& ctx) {
  handOver();
  TRY(wait(ctx, [this] { return hashed_ == written_ && (written_ == filled_ || writeFailed_); }));
  std::lock_guard lock(mu_);
  received_ = writtenBytes_;
  if (!writeFailed_) return {};
  filled_ = written_;
  return Fail(*std::exchange(writeFailed_, std::nullopt));
}

Status bodyWriter::restart(const Context& ctx) {
  TRY(settle(ctx));
  hash_ = TRY(SHA256::create());
  std::lock_guard lock(mu_);
  writtenBytes_ = 0;
  received_ = 0;
  return {};
}

ErrorOr<std::string> bodyWriter::hexDigest(const Context& ctx) {
  TRY(settle(ctx));
  return hash_.hexDigest();
}

template <typename Ready>
Status bodyWriter::wait(const Context& ctx, Ready ready) {
  {
    std::lock_guard lock(mu_);
    if (ready()) return {};
  }
  // A cancellation wakes the wait at once; a deadline is waited for. The registration may run
  // its callback at once, so it comes before the lock, and goes after it.
  Context::Registration wake = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    done_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto deadline = ctx.deadline();
  while (!ready()) {
    if (auto ended = ctx.err()) return Fail(*ended);
    if (deadline)
      done_.wait_until(lock, *deadline);
    else
      done_.wait(lock);
  }
  return {};
}

// Large writes make Linux's page cache take large blocks of fresh memory for the file, and on a
// virtual machine whose free memory went back to the host, filling those can take seconds
// (measured: 512 MB in 256 KiB writes 0.1 to 5 s, in 64 KiB writes never over 0.16 s). Small
// pieces cost a few more calls and nothing else.
Status bodyWriter::writeInPieces(std::string_view data, size_t& done) {
  constexpr size_t kPiece = 64 * 1024;
  for (done = 0; done < data.size();) {
    std::string_view piece = data.substr(done, kPiece);
    TRY(file_.write(piece));
    done += piece.size();
  }
  return {};
}

void bodyWriter::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    toWrite_.wait(lock, [this] { return stopping_ || (written_ < filled_ && !writeFailed_); });
    if (stopping_) return;  // the download is over: the rest does not matter
    std::string_view data(buffer(written_), lengths_[written_ % kBuffers]);
    lock.unlock();
    size_t done = 0;
    Status st = writeInPieces(data, done);
    lock.lock();
    // What reached the file before a failure counts too: the hash covers it and the next
    // attempt resumes after it.
    lengths_[written_ % kBuffers] = done;
    ++written_;
    writtenBytes_ += static_cast<int64_t>(done);
    toHash_.notify_one();
    if (!st) {
      writeFailed_ = st.error();
      done_.notify_all();
    }
  }
}

void bodyWriter::hashLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    toHash_.wait(lock, [this] { return stopping_ || hashed_ < written_; });
    if (stopping_) return;
    std::string_view data(buffer(hashed_), lengths_[hashed_ % kBuffers]);
    lock.unlock();
    hash_.update(data);
    lock.lock();
    ++hashed_;
    // Only what a waiter on the receiving side is waiting for: room for a burst, or all in.
    if (hashed_ == written_ || filled_ - hashed_ <= kBuffers / 2) done_.notify_all();
  }
}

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
        writer_(file, std::move(hash)),
        total_(asset.Size) {}

  // One attempt; resumes from what earlier attempts wrote.
  Status fetch(const Context& ctx);
  // The attempt's error as the caller should see it.
  Error stalled(const Context& ctx, const Error& err) const;

  int64_t received() const { return writer_.received(); }
  int64_t total() const { return total_; }
  ErrorOr<std::string> digest(const Context& ctx) { return writer_.hexDigest(ctx); }

 private:
  Status begin(const Context& attempt, const http::Response& resp, bool resuming);
  Status take(const Context& attempt, std::string_view chunk, stallTimer& timer);

  http::Client& client_;
  const releaseAsset& asset_;
  File& file_;
  const ProgressFn& progress_;
  const DownloadTimings& timings_;
  bodyWriter writer_;
  int64_t total_ = 0;
  std::optional<Clock::time_point> lastReport_;  // none: the first chunk is always reported
};

Status download::begin(const Context& attempt, const http::Response& resp, bool resuming) {
  if (resp.status == 206 && resuming) {
    // Drop whatever a failed write may have left past the bytes we counted.
    auto offset = static_cast<uint64_t>(writer_.received());
    TRY(file_.seek(offset));
    TRY(file_.truncate(offset));
    return {};
  }
  if (resp.status == 200) {
    // The whole file again: a server that ignores ranges, or a first attempt. An empty file
    // is left alone: emptying it again would make some file systems (ext4) flush all of it
    // to disk on closing.
    TRY(writer_.restart(attempt));
    if (TRY(file_.size()) > 0) {
      TRY(file_.seek(0));
      TRY(file_.truncate(0));
    }
    if (resp.contentLength > 0) total_ = resp.contentLength;
    return {};
  }
  return Fail(Error(fmt::format("ошибка {}", resp.status)));
}

Status download::take(const Context& attempt, std::string_view chunk, stallTimer& timer) {
  timer.reset();
  TRY(writer_.add(attempt, chunk));
  auto now = Clock::now();
  if (progress_ && (!lastReport_ || now - *lastReport_ > timings_.progressEvery)) {
    progress_(writer_.received(), total_);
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
  int64_t from = writer_.received();  // settled by the last attempt
  bool resuming = from > 0;
  if (resuming) req.headers.emplace_back("Range", fmt::format("bytes={}-", from));

  bool started = false;
  http::Sink sink{
      .onHeaders =
          [&](const http::Response& resp) {
            started = true;
            return begin(attempt, resp, resuming);
          },
      .onChunk = [&](std::string_view chunk) { return take(attempt, chunk, timer); },
  };
  auto resp = client_.send(attempt, req, sink);
  // What came before an interruption is kept: the next attempt resumes after it. Only the
  // caller's cancellation stops the wait, which the stall timer cannot cause.
  Status settled = writer_.settle(ctx);
  if (!resp) return Fail(stalled(ctx, resp.error()));
  if (!started) TRY(begin(attempt, *resp, resuming));
  if (resp->bodyError) return Fail(stalled(ctx, *resp->bodyError));
  TRY(settled);
  if (int64_t got = writer_.received(); total_ > 0 && got < total_)
    return Fail(Error(fmt::format("данные оборвались на {} байтах из {}", got, total_)));
  return {};
}

Error download::stalled(const Context& ctx, const Error& err) const {
  if (auto ended = ctx.err()) return *ended;
  if (Is(err, ErrCancelled())) return Error("сервер перестал отвечать");
  return err;
}

}  // namespace

Status Download(const Context& ctx, http::Client& client, std::string_view dest,
                const ProgressFn& progress, const releaseAsset& asset,
                const DownloadTimings& timings) {
  SHA256 hash = TRY(SHA256::create());
  File file = TRY(File::open(dest, File::Mode::Replace));
  std::optional<Error> err;
  std::string digest;
  int64_t received = 0, total = 0;
  {
    download d(client, asset, file, progress, timings, std::move(hash));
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
    if (!err) {
      if (auto hashed = d.digest(ctx))
        digest = std::move(*hashed);
      else
        err = hashed.error();
    }
    received = d.received();
    total = d.total();
  }  // the download's threads are done with the file
  if (auto closed = file.close(); !closed && !err) err = closed.error();

  if (err) {
    removeFile(dest).ignoreError();  // the download's failure is the one to report
    if (Is(*err, ErrCancelled())) return Fail(*err);
    return Fail(
        UserError("не удалось скачать OpenCode, проверьте интернет и попробуйте ещё раз", *err));
  }
  if (progress) progress(received, total);
  if (digest != asset.SHA256) {
    removeFile(dest).ignoreError();  // the mismatch is the one to report
    return Fail(Error(
        "скачанный файл OpenCode повреждён (не совпала контрольная сумма), попробуйте ещё раз"));
  }
  return {};
}

}  // namespace trovane
