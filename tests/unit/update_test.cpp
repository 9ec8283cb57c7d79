#include "setup/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/crypto.h"
#include "base/text.h"
#include "base/version.h"
#include "fake_site.h"
#include "http_server.h"
#include "os/env.h"
#include "os/files.h"
#include "scoped_env.h"
#include "subprocess.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSite;
using testing::SiteUpdate;
using testing::TempDir;

constexpr const char* kBadSignature = "подпись обновления не сходится";
constexpr const char* kMismatch =
    "скачанное обновление не совпадает с описанием (возможно, его как раз заменяют); попробую "
    "позже";

std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Ed25519KeyPair keyPair() {
  auto pair = ed25519Generate();
  EXPECT_TRUE(pair);
  return *pair;
}

// Sets the program version for one test and puts "dev" back.
struct ScopedVersion {
  explicit ScopedVersion(std::string v) { setProgramVersion(std::move(v)); }
  ~ScopedVersion() { setProgramVersion("dev"); }
};

TEST(Update, SplitVersion) {
  struct Case {
    std::string in, pre;
    std::array<long long, 3> nums;
  } cases[] = {
      {"0.1.10", "", {0, 1, 10}}, {" v1.2.3-rc1 ", "rc1", {1, 2, 3}}, {"2", "", {2, 0, 0}},
      {"1.2", "", {1, 2, 0}},     {"1.2.3.4", "", {1, 2, 3}},         {"dev", "dev", {0, 0, 0}},
      {"", "dev", {0, 0, 0}},     {"1.x.3", "dev", {0, 0, 0}},        {"1..3", "dev", {0, 0, 0}},
      {"1.2.", "dev", {0, 0, 0}}, {"1.", "dev", {0, 0, 0}},           {".1", "dev", {0, 0, 0}},
      {"1.2.3.", "", {1, 2, 3}},  {"1.2-rc", "rc", {1, 2, 0}},
  };
  for (const auto& c : cases) {
    Version v = splitVersion(c.in);
    EXPECT_EQ(v.pre, c.pre) << c.in;
    EXPECT_EQ(v.nums, c.nums) << c.in;
  }
}

TEST(Update, NewerVersion) {
  struct Case {
    std::string candidate, current;
    bool newer;
  } cases[] = {
      {"0.1.11", "0.1.10", true},    {"0.2.0", "0.1.99", true},         {"1.10.0", "1.9.9", true},
      {"1.2.3", "1.2.3-beta", true}, {"1.2.3-beta", "1.2.3", false},    {"v1.2.3", "1.2.3", false},
      {"1.2.3", "v1.2.3", false},    {"1.2", "1.2.0", false},           {"0.0.1", "dev", true},
      {"0.1.10", "0.1.10", false},   {"1.0.0-rc2", "1.0.0-rc1", false}, {"dev", "0.1.10", false},
      {"garbage", "0.0.1", false},   {"0.0.0", "garbage", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(Update, InstallableVersion) {
  for (const char* ok : {"0.1.11", "v1.2.3-rc.1+b_2", "2"})
    EXPECT_TRUE(installableVersion(ok)) << ok;
  // Never newer than a release, or unfit for a file name.
  for (const char* bad : {"", "1.2.", "garbage", "1.x", "1.2.3/x", "1.2.3-..", "1.2.3 beta"})
    EXPECT_FALSE(installableVersion(bad)) << bad;
}

TEST(Update, SignatureCoversVersionDigestAndSizeButNotNotes) {
  Ed25519KeyPair key = keyPair();
  auto signed_ = SignManifest(key.seed, "0.1.11", "Исправления", "new executable");
  ASSERT_TRUE(signed_) << signed_.error().text();
  const UpdateManifest good = *signed_;
  EXPECT_TRUE(Verify(good, key.publicKey));
  EXPECT_EQ(UpdateMessage(good),
            fmt::format("trovane-setup-update\n0.1.11\n{}\n14\n", good.SHA256));

  struct Case {
    std::string name;
    std::function<void(UpdateManifest&)> change;
    std::string want;  // empty: verifies
  } cases[] = {
      {"notes", [](UpdateManifest& m) { m.Notes = "другие заметки"; }, ""},
      {"upper-case digest", [](UpdateManifest& m) { m.SHA256 = asciiUpper(m.SHA256); }, ""},
      {"version", [](UpdateManifest& m) { m.Version = "0.1.12"; }, kBadSignature},
      {"digest", [](UpdateManifest& m) { m.SHA256[0] = m.SHA256[0] == 'a' ? 'b' : 'a'; },
       kBadSignature},
      {"size", [](UpdateManifest& m) { m.Size += 1; }, kBadSignature},
      {"short signature",
       [](UpdateManifest& m) { m.Sig = base64Encode(base64Decode(m.Sig)->substr(0, 63)); },
       kBadSignature},
      {"bad base64", [](UpdateManifest& m) { m.Sig = "не base64!"; }, kBadSignature},
      {"unpadded base64", [](UpdateManifest& m) { m.Sig.pop_back(); }, kBadSignature},
      {"no signature", [](UpdateManifest& m) { m.Sig.clear(); }, kBadSignature},
  };
  for (const auto& c : cases) {
    UpdateManifest m = good;
    c.change(m);
    Status st = Verify(m, key.publicKey);
    if (c.want.empty())
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    else
      EXPECT_EQ(st ? std::string("verified") : st.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(Verify(good, key.publicKey.substr(0, 31)).error().text(), kBadSignature);
  EXPECT_EQ(Verify(good, keyPair().publicKey).error().text(), kBadSignature);

  // A good signature over an incomplete description is still refused.
  for (auto [version, digest, size] :
       {std::tuple{"", good.SHA256, good.Size}, std::tuple{"0.1.11", std::string("abc"), good.Size},
        std::tuple{"0.1.11", good.SHA256, int64_t{0}}}) {
    UpdateManifest m{.Version = version, .SHA256 = digest, .Size = size};
    m.Sig = base64Encode(*ed25519Sign(key.seed, UpdateMessage(m)));
    EXPECT_EQ(Verify(m, key.publicKey).error().text(), "неполное описание обновления");
  }
}

TEST(Update, ManifestDecoding) {
  auto m = decodeManifest(
      R"({"version":"0.2.0","sha256":"AB","size":12345678901,"sig":"c2ln","future":[1]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "0.2.0");
  EXPECT_EQ(m->Size, 12345678901);
  EXPECT_EQ(m->Notes, "");
  EXPECT_FALSE(manifestJSON(*m).find("notes"));
  EXPECT_FALSE(decodeManifest(R"({"size":"12"})"));
  EXPECT_FALSE(decodeManifest("<html>"));
}

// The site, a key pair and a client, shared by the check and download tests.
class UpdateSite : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = keyPair();
    site_.setUpdate(offer("0.1.11", exe_));
  }
  SiteUpdate offer(std::string version, std::string exe) {
    return SiteUpdate{
        .version = std::move(version), .notes = "Новое", .exe = std::move(exe), .seed = key_.seed};
  }
  ErrorOr<std::optional<UpdateManifest>> check(std::string_view current) {
    return CheckUpdate(Context(), *client_, site_.base(), current, base64Encode(key_.publicKey));
  }
  ErrorOr<std::string> download(const UpdateManifest& m) {
    return DownloadUpdate(Context(), *client_, site_.base(), m, dir_);
  }
  int exeRequests() {
    int n = 0;
    for (const auto& r : site_.requests()) n += r.path == "/i/trovane-setup.exe";
    return n;
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pathFromUTF8(dir_), ec))
      names.push_back(pathToUTF8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  Ed25519KeyPair key_;
  std::string exe_ = std::string(300'000, 'x') + "MZ end";
  TempDir tmp_;
  std::string dir_ = joinPath(tmp_.str(), "update");
  FakeSite site_;
  std::shared_ptr<http::Client> client_ = http::NewClient({.overall = std::chrono::seconds(20)});
};

TEST_F(UpdateSite, CheckOffersOnlyANewerSignedVersion) {
  auto got = check("0.1.10");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Version, "0.1.11");
  EXPECT_EQ((*got)->Notes, "Новое");
  EXPECT_EQ(site_.requests().at(0).header("User-Agent"), userAgent());

  for (const char* current : {"0.1.11", "0.2.0"}) {
    auto none = check(current);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none) << current;
  }

  // Release notes may change after signing; the version may not.
  json::Value doc = *json::parse(site_.manifest());
  json::Object edited = *doc.object();
  edited["notes"] = "Заметки поправлены";
  site_.setUpdateFiles(json::writeCompact(edited), exe_);
  ASSERT_TRUE(check("0.1.10"));
  edited["version"] = "9.0.0";
  site_.setUpdateFiles(json::writeCompact(edited), exe_);
  EXPECT_EQ(check("0.1.10").error().text(), kBadSignature);

  // Signed with another key.
  SiteUpdate foreign = offer("0.1.11", exe_);
  foreign.seed = keyPair().seed;
  site_.setUpdate(foreign);
  EXPECT_EQ(check("0.1.10").error().text(), kBadSignature);

  FakeSite empty;
  auto missing =
      CheckUpdate(Context(), *client_, empty.base(), "0.1.10", base64Encode(key_.publicKey));
  EXPECT_EQ(missing.error().text(), "манифест обновления: 404");
}

TEST_F(UpdateSite, DownloadVerifiesAndKeepsTheFile) {
  UpdateManifest m = **check("0.1.10");
  auto path = download(m);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, joinPath(dir_, "trovane-setup-0.1.11.exe"));
  EXPECT_EQ(readFile(*path).value_or(""), exe_);
  EXPECT_EQ(files(), std::vector<std::string>{"trovane-setup-0.1.11.exe"});
  EXPECT_EQ(exeRequests(), 1);

  // A complete matching file is found again without a download, also with an upper-case digest.
  m.SHA256 = asciiUpper(m.SHA256);
  EXPECT_TRUE(fileMatches(*path, m));
  ASSERT_TRUE(download(m));
  EXPECT_EQ(exeRequests(), 1);
}

TEST_F(UpdateSite, DownloadThatDoesNotMatchLeavesNothing) {
  UpdateManifest m = **check("0.1.10");
  struct Case {
    std::string name, exe, want;
  } cases[] = {
      {"one byte longer", exe_ + "!", kMismatch},
      {"one byte shorter", exe_.substr(1), kMismatch},
      {"same size, other bytes", std::string(exe_.size(), 'y'), kMismatch},
      {"empty", "", kMismatch},
  };
  for (const auto& c : cases) {
    site_.setUpdateFiles(site_.manifest(), c.exe);
    auto got = download(m);
    EXPECT_EQ(got ? "downloaded" : got.error().text(), c.want) << c.name;
    EXPECT_EQ(files(), std::vector<std::string>{}) << c.name;
  }

  // A half-written earlier download is not taken for a complete one.
  ASSERT_TRUE(writeFile(joinPath(dir_, "trovane-setup-0.1.11.exe"), exe_.substr(0, 1000)));
  site_.setUpdateFiles(site_.manifest(), exe_);
  auto repaired = download(m);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_EQ(readFile(*repaired).value_or(""), exe_);

  FakeSite empty;
  auto missing = DownloadUpdate(Context(), *client_, empty.base(), m, joinPath(tmp_.str(), "x"));
  EXPECT_EQ(missing.error().text(), "скачивание обновления: 404");
}

// Two running copies of the program may download the same version at once: the first has half
// of the right file when the second gets other bytes; neither writes into the other's file.
TEST(Update, ConcurrentDownloadsKeepToTheirOwnFiles) {
  TempDir tmp;
  std::string dir = joinPath(tmp.str(), "update");
  std::string exe = std::string(200'000, 'x') + "MZ end";
  UpdateManifest m = *SignManifest(keyPair().seed, "0.1.11", "", exe);
  std::atomic<bool> resume = false;
  std::atomic<int> served = 0;
  testing::HttpServer site;
  site.on("GET", "/i/trovane-setup.exe", [&](const auto&, testing::HttpServer::Exchange& ex) {
    if (served++ > 0) {
      ex.respond(200, std::string(exe.size(), 'y'));
      return;
    }
    size_t half = exe.size() / 2;
    ex.writeHead(200, {{"Content-Length", std::to_string(exe.size())}});
    ex.write(exe.substr(0, half));
    while (!resume)
      if (!ex.pause(std::chrono::milliseconds(5))) return;
    ex.write(exe.substr(half));
  });
  auto download = [&] {
    auto client = http::NewClient({.overall = std::chrono::seconds(20)});
    return DownloadUpdate(Context(), *client, site.url(""), m, dir);
  };
  auto partWritten = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pathFromUTF8(dir), ec))
      if (e.path().extension() == ".part" && e.file_size(ec) >= exe.size() / 2) return true;
    return false;
  };

  auto first = std::async(std::launch::async, download);
  for (int i = 0; i < 2000 && !partWritten(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(partWritten());
  auto second = download();
  EXPECT_EQ(second ? "downloaded" : second.error().text(), kMismatch);
  resume = true;
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(readFile(*got).value_or(""), exe);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(pathFromUTF8(dir)))
    left.push_back(pathToUTF8(e.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"trovane-setup-0.1.11.exe"});
}

TEST_F(UpdateSite, CheckTaskDownloadsOnceAndReports) {
  testing::ScopedEnv local("LOCALAPPDATA", tmp_.str());
  UpdateCheckOptions options{.firstWait = std::chrono::milliseconds(1),
                             .retryWait = std::chrono::milliseconds(1),
                             .publicKey = base64Encode(key_.publicKey)};
  std::promise<std::pair<std::string, std::string>> reported;
  int calls = 0;
  auto ready = [&](const UpdateManifest& m, const std::string& path) {
    ++calls;
    reported.set_value({m.Version, path});
  };

  {
    // A development build never asks the site.
    checkUpdates(std::stop_token(), site_.base(), "", ready, options);
    EXPECT_TRUE(site_.requests().empty());
  }

  ScopedVersion version("0.1.10");
  // The first attempt finds a file that does not match; the next one gets the real one.
  site_.setUpdateFiles(site_.manifest(), "broken");
  std::string manifest = site_.manifest();
  std::jthread task(
      [&](std::stop_token stop) { checkUpdates(stop, site_.base(), "", ready, options); });
  while (exeRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  site_.setUpdateFiles(manifest, exe_);
  auto [v, path] = reported.get_future().get();
  task.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(v, "0.1.11");
  EXPECT_EQ(path, joinPath(updateDir(""), "trovane-setup-0.1.11.exe"));
  EXPECT_EQ(readFile(path).value_or(""), exe_);
}

TEST_F(UpdateSite, CheckTaskStopsWhenAsked) {
  ScopedVersion version("0.1.10");
  FakeSite empty;
  UpdateCheckOptions options{.firstWait = std::chrono::milliseconds(1),
                             .publicKey = base64Encode(key_.publicKey)};
  bool called = false;
  {
    // Fails, then waits six hours for the next attempt, unless the stop ends the wait.
    std::jthread task([&](std::stop_token stop) {
      checkUpdates(
          stop, empty.base(), "", [&](auto&&...) { called = true; }, options);
    });
    while (empty.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(empty.requests().size(), 1u);
}

TEST(Update, CleanupKeepsOnlyNewerDownloads) {
  TempDir tmp;
  std::string app = joinPath(tmp.str(), "app"), dir = joinPath(tmp.str(), "update");
  ASSERT_TRUE(makeDirAll(app, 0755));
  ASSERT_TRUE(makeDirAll(dir, 0700));
  std::string self = joinPath(app, "trovane-setup.exe");
  for (const std::string& f : {self, self + ".old"}) ASSERT_TRUE(writeFile(f, "exe"));
  for (const char* name :
       {"trovane-setup-0.1.9.exe", "trovane-setup-0.1.10.exe", "trovane-setup-0.1.11.exe",
        "trovane-setup-0.1.11.exe.part", "trovane-setup-0.1.10.exe.part", "notes.txt"})
    ASSERT_TRUE(writeFile(joinPath(dir, name), "x"));

  cleanUpdateFiles(std::stop_token(), self, dir, "0.1.10");
  EXPECT_TRUE(fs::exists(pathFromUTF8(self)));
  EXPECT_FALSE(fs::exists(pathFromUTF8(self + ".old")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(pathFromUTF8(dir)))
    left.push_back(pathToUTF8(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"trovane-setup-0.1.11.exe",
                                            "trovane-setup-0.1.11.exe.part"}));

  // A program started from the update folder itself never deletes its own file.
  std::string inside = joinPath(dir, "trovane-setup-0.1.11.exe");
  cleanUpdateFiles(std::stop_token(), inside, dir, "0.1.12");
  EXPECT_TRUE(fs::exists(pathFromUTF8(inside)));
  EXPECT_FALSE(fs::exists(pathFromUTF8(inside + ".part")));

  // Nothing to clean is no failure.
  cleanUpdateFiles(std::stop_token(), self, joinPath(tmp.str(), "missing"), "0.1.10");
}

TEST(Update, UpdateDirFollowsLocalAppData) {
  {
    testing::ScopedEnv local("LOCALAPPDATA", "/x/Local");
    EXPECT_EQ(pathFromUTF8(updateDir("/home/u")), fs::path("/x/Local/trovane-setup/update"));
  }
  testing::ScopedEnv local("LOCALAPPDATA", "");
  EXPECT_EQ(pathFromUTF8(updateDir("/home/u")),
            fs::path("/home/u/AppData/Local/trovane-setup/update"));
}

}  // namespace
}  // namespace trovane
