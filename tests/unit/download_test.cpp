// The download engine against the loopback server, which plays GitHub and misbehaves on cue:
// cut connections, ranges ignored, silence, wrong statuses.
#include "setup/download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/version.h"
#include "http_server.h"
#include "os/files.h"
#include "subprocess.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace trovane {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::TempDir;

constexpr std::string_view kReleasePath = "/anomalyco/opencode/releases/download/";
constexpr char kFailed[] = "не удалось скачать OpenCode, проверьте интернет и попробуйте ещё раз";

// Bigger than what the engine holds in memory at once (eight buffers of 1 MiB), so that its
// receiving side has to wait for room.
constexpr size_t kBodySize = 12'000'000;

std::string noise(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// The start of a "bytes=N-" range, or -1 without one.
int64_t rangeStart(const HttpServer::Request& req) {
  auto range = req.header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return -1;
  int64_t n = -1;
  std::from_chars(range->data() + 6, range->data() + range->size() - 1, n);
  return n;
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : body_(noise(kBodySize)), sha_(sha256Hex(body_).value()) {}

  // What GitHub would give for the file at `name`.
  releaseAsset asset(std::string_view name = "file.exe") const {
    return {.Tag = "v1.0.0",
            .URL = server_.url(std::string(kReleasePath) + std::string(name)),
            .SHA256 = sha_,
            .Size = static_cast<int64_t>(body_.size())};
  }

  // Serves the body honouring "bytes=N-"; `cutAt` ends the answer early (closing the
  // connection) once the file has that many bytes.
  void serve(
      std::string_view name,
      std::function<void(const HttpServer::Request&, HttpServer::Exchange&, int attempt)> handler) {
    server_.on("GET", std::string(kReleasePath) + std::string(name),
               [this, handler, attempt = std::make_shared<std::atomic<int>>(0)](
                   const HttpServer::Request& req, HttpServer::Exchange& ex) {
                 handler(req, ex, (*attempt)++);
               });
  }

  // A well-behaved answer from `from` (honouring the range), stopping after `upTo` bytes of
  // the file when given.
  void answer(const HttpServer::Request& req, HttpServer::Exchange& ex,
              std::optional<size_t> upTo = std::nullopt, bool honourRange = true) {
    int64_t from = honourRange ? std::max<int64_t>(rangeStart(req), 0) : 0;
    size_t end = upTo.value_or(body_.size());
    http::Headers h{{"Content-Length", std::to_string(body_.size() - from)}};
    if (from > 0)
      h.emplace_back("Content-Range",
                     fmt::format("bytes {}-{}/{}", from, body_.size() - 1, body_.size()));
    ex.writeHead(from > 0 ? 206 : 200, h);
    ex.write(std::string_view(body_).substr(from, end - from));
  }

  std::string dest() const { return joinPath(dir_.str(), "file.exe"); }

  // The whole file arrived in two requests, the second asking for the rest from `offset`.
  void expectResumedFrom(size_t offset) {
    EXPECT_TRUE(readFile(dest()).value() == body_);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), fmt::format("bytes={}-", offset));
  }

  Status download(const Context& ctx = Context()) {
    return Download(ctx, *client_, dest(), progressFn(), asset(), fast_);
  }

  ProgressFn progressFn() {
    return [this](int64_t received, int64_t total) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(received, total);
    };
  }

  std::string body_;
  std::string sha_;
  HttpServer server_;  // after what its handlers read: it stops before that goes
  std::shared_ptr<http::Client> client_ = http::NewClient(http::DownloadClientOptions());
  TempDir dir_;
  DownloadTimings fast_{.stallLimit = 300ms, .backoffUnit = 10ms};
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(DownloadTest, WholeFileWithProgress) {
  serve("file.exe", [this](auto& req, auto& ex, int) { answer(req, ex); });
  ASSERT_TRUE(download()) << download().error().text();
  EXPECT_TRUE(readFile(dest()).value() == body_);

  auto reqs = server_.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), userAgent());
  EXPECT_EQ(reqs[0].header("Range"), std::nullopt);
  ASSERT_GE(progress_.size(), 2u);
  int64_t size = static_cast<int64_t>(body_.size());
  EXPECT_EQ(progress_.back(), std::pair(size, size)) << "the bar ends full";
  for (size_t i = 1; i < progress_.size(); ++i)
    EXPECT_LE(progress_[i - 1].first, progress_[i].first);
}

TEST_F(DownloadTest, ResumesAfterACutConnection) {
  const size_t half = body_.size() / 2;
  serve("file.exe", [&](auto& req, auto& ex, int attempt) {
    answer(req, ex, attempt == 0 ? std::optional(half) : std::nullopt);
  });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  expectResumedFrom(half);
}

// A body that ends cleanly but short of the size GitHub gave (no Content-Length to go by)
// is resumed too.
TEST_F(DownloadTest, ResumesAShortBodyWithoutContentLength) {
  const size_t part = 300'000;
  serve("file.exe", [&](auto& req, auto& ex, int attempt) {
    if (attempt > 0) return answer(req, ex);
    ex.writeHead(200, {});
    ex.write(std::string_view(body_).substr(0, part));
  });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  expectResumedFrom(part);
}

// The server answers the resumption with the whole file: start over, and the digest still
// matches because the hash starts over too.
TEST_F(DownloadTest, ServerIgnoringRangeRewinds) {
  serve("file.exe", [&](auto& req, auto& ex, int attempt) {
    answer(req, ex, attempt == 0 ? std::optional<size_t>(400'000) : std::nullopt,
           /*honourRange=*/false);
  });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  expectResumedFrom(400'000);
}

#ifndef _WIN32
// A write that fails partway (the disk is full) fails the attempt; the next one resumes from
// what reached the file, and the digest still matches.
TEST_F(DownloadTest, ResumesAfterAFailedWrite) {
  constexpr rlim_t kRoom = 1'000'000;
  struct fileSizeCap {  // past the cap a write fails with EFBIG, as the signal is ignored
    rlimit old{};
    void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    fileSizeCap() {
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit capped = old;
      capped.rlim_cur = kRoom;
      setrlimit(RLIMIT_FSIZE, &capped);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &old); }
    ~fileSizeCap() {
      lift();
      std::signal(SIGXFSZ, oldSignal);
    }
  } cap;
  serve("file.exe", [&](auto& req, auto& ex, int attempt) {
    if (attempt > 0) cap.lift();  // room again
    answer(req, ex);
  });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(readFile(dest()).value() == body_);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GT(rangeStart(reqs[1]), 0);
  EXPECT_LE(rangeStart(reqs[1]), static_cast<int64_t>(kRoom));
}
#endif

TEST_F(DownloadTest, PartialAnswerToAPlainRequestIsAnError) {
  // Once, then retried; every time, then the six failures end the download.
  serve("file.exe",
        [&](auto&, auto& ex, int attempt) { ex.respond(attempt == 0 ? 206 : 200, body_); });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(server_.requests().size(), 2u);

  serve("file.exe", [&](auto&, auto& ex, int) { ex.respond(206, body_); });
  st = download();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), std::string(kFailed) + ": ошибка 206");
  EXPECT_EQ(Short(st.error()), kFailed);
  EXPECT_EQ(server_.requests().size(), 2u + 6u);
  EXPECT_FALSE(statPath(dest())) << "the partial file is deleted";
}

TEST_F(DownloadTest, SilentServerIsRetriedWithARange) {
  const size_t part = 500'000;
  serve("file.exe", [&](auto& req, auto& ex, int attempt) {
    if (attempt > 0) return answer(req, ex);
    ex.writeHead(200, {{"Content-Length", std::to_string(body_.size())}});
    ex.write(std::string_view(body_).substr(0, part));
    ex.pause(10s);  // silence, until the client gives up on this attempt
  });
  auto st = download();
  ASSERT_TRUE(st) << st.error().text();
  expectResumedFrom(part);

  serve("file.exe", [&](auto&, auto& ex, int) {
    ex.writeHead(200, {{"Content-Length", std::to_string(body_.size())}});
    ex.pause(10s);
  });
  st = download();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), std::string(kFailed) + ": сервер перестал отвечать");
  EXPECT_FALSE(statPath(dest()));
}

TEST_F(DownloadTest, CancellationEndsAtOnceAndDeletesThePartialFile) {
  struct Case {
    const char* when;
    bool silentSecondAttempt;  // false: cancel in the back-off before it
  } cases[] = {{"during the back-off", false}, {"during a transfer", true}};
  for (const auto& c : cases) {
    std::atomic<int> attempts = 0;
    serve("file.exe", [&](auto& req, auto& ex, int attempt) {
      attempts = attempt + 1;
      if (attempt == 0) return answer(req, ex, 200'000);  // leaves a partial file
      ex.writeHead(206, {{"Content-Length", "1000000"}});
      ex.pause(10s);
    });
    Context ctx = Context().withCancel();
    // Long back-off and stall limit: only the cancellation can end this quickly.
    DownloadTimings slow{.stallLimit = 60s, .backoffUnit = c.silentSecondAttempt ? 10ms : 10s};
    std::jthread canceller([&] {
      int want = c.silentSecondAttempt ? 2 : 1;
      while (attempts < want) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(statPath(dest())) << c.when << ": partial file present before the cancel";
      ctx.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto st = Download(ctx, *client_, dest(), nullptr, asset(), slow);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(st) << c.when;
    EXPECT_TRUE(st.error().same(ErrCancelled())) << c.when << ": " << st.error().text();
    EXPECT_LT(took, 5s) << c.when;
    EXPECT_FALSE(statPath(dest())) << c.when;
  }
}

TEST_F(DownloadTest, WrongDigestDeletesTheFile) {
  serve("file.exe", [this](auto& req, auto& ex, int) { answer(req, ex); });
  releaseAsset a = asset();
  a.SHA256 = sha256Hex("something else").value();
  auto st = Download(Context(), *client_, dest(), nullptr, a, fast_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "скачанный файл OpenCode повреждён (не совпала контрольная сумма), попробуйте ещё раз");
  EXPECT_FALSE(statPath(dest()));
}

// The release document GitHub would send, with the given assets.
std::string release(const std::vector<std::tuple<std::string, std::string, std::string>>& assets) {
  std::string items;
  for (const auto& [name, url, digest] : assets) {
    if (!items.empty()) items += ",";
    items +=
        fmt::format(R"({{"name":"{}","browser_download_url":"{}","digest":"{}","size":{},"id":7}})",
                    name, url, digest, kBodySize);
  }
  return fmt::format(R"({{"tag_name":"v1.2.3","name":"Release","assets":[{}]}})", items);
}

class LatestAssetTest : public DownloadTest {
 protected:
  ErrorOr<releaseAsset> latest(std::string_view name) {
    return LatestAsset(Context(), *client_, server_.url("/releases/latest"), name,
                       server_.url(kReleasePath));
  }
  std::string url(std::string_view name) const { return asset(name).URL; }
};

TEST_F(LatestAssetTest, PicksTheExactNameAndDownloadsIt) {
  std::string upper = sha_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  server_.reply("GET", "/releases/latest", 200,
                release({
                    {"opencode-windows-x64-baseline.zip", url("baseline.zip"), "sha256:" + sha_},
                    {"opencode-windows-x64.zip", url("file.exe"), "sha256:" + upper},
                    {"opencode-windows-x64.zip", url("second.zip"), "sha256:" + sha_},
                }));
  serve("file.exe", [this](auto& req, auto& ex, int) { answer(req, ex); });

  auto got = latest("opencode-windows-x64.zip");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (releaseAsset{
                      .Tag = "v1.2.3", .URL = url("file.exe"), .SHA256 = sha_, .Size = kBodySize}));
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.header("User-Agent"), userAgent());

  auto st = Download(Context(), *client_, dest(), nullptr, *got, fast_);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(readFile(dest()).value() == body_);
}

TEST_F(LatestAssetTest, RefusesWhatItCannotTrust) {
  const std::string name = "opencode-desktop-win-x64.exe";
  const std::string good = "sha256:" + sha_;
  const std::string noDigest = "у установщика OpenCode нет контрольной суммы, скачивание отменено";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"sha512 digest", 200, release({{name, url("a"), "sha512:" + sha_}}), noDigest},
      {"empty digest", 200, release({{name, url("a"), ""}}), noDigest},
      {"short digest", 200, release({{name, url("a"), good.substr(0, 70)}}), noDigest},
      {"long digest", 200, release({{name, url("a"), good + "0"}}), noDigest},
      {"upper-case prefix", 200, release({{name, url("a"), "SHA256:" + sha_}}), noDigest},
      {"outside the release area", 200,
       release({{name, "https://example.com/anomalyco/opencode/releases/download/a", good}}),
       "неожиданный адрес установщика: "
       "https://example.com/anomalyco/opencode/releases/download/a"},
      {"digest judged before the address", 200, release({{name, "https://example.com/a", ""}}),
       noDigest},
      {"missing asset", 200, release({{name + ".sig", url("a"), good}}),
       "в последнем выпуске OpenCode (v1.2.3) нет файла " + name},
      {"server error", 503, "{}", "GitHub ответил ошибкой 503 при поиске OpenCode"},
      {"not JSON", 200, "<html>", "непонятный ответ GitHub: "},
      {"assets of the wrong type", 200, R"({"tag_name":"v1","assets":{}})",
       "непонятный ответ GitHub: "},
      {"size of the wrong type", 200, R"({"tag_name":"v1","assets":[{"name":"x","size":"big"}]})",
       "непонятный ответ GitHub: "},
  };
  for (const auto& c : cases) {
    server_.reply("GET", "/releases/latest", c.status, c.body);
    size_t before = server_.requests().size();
    auto got = latest(name);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << c.what << ": " << got.error().text();
    EXPECT_EQ(server_.requests().size(), before + 1) << c.what << ": nothing else fetched";
  }
}

TEST_F(LatestAssetTest, NoConnection) {
  std::string api = server_.url("/releases/latest");
  server_.stop();
  auto got = LatestAsset(Context(), *client_, api, "x", server_.url(kReleasePath));
  ASSERT_FALSE(got);
  EXPECT_EQ(Short(got.error()),
            "нет связи с GitHub, откуда скачивается OpenCode, проверьте интернет");
}

}  // namespace
}  // namespace trovane
