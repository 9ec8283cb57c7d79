// The Linux build never updates itself: the site publishes only the Windows executable, which
// would take the place of this one. The real program with a site that offers a signed newer
// version neither asks the site nor touches its own file or the one beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/update.h"
#include "base/crypto.h"
#include "fake_site.h"
#include "os/files.h"
#include "os/process.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

TEST(SelfUpdate, LinuxBuildNeitherChecksNorCleansUp) {
  auto key = ed25519Generate();
  ASSERT_TRUE(key);
  FakeSite site(
      {.update = SiteUpdate{.version = "99.0.0", .exe = "MZ windows", .seed = key->seed}});

  TempDir tmp;
  std::string app = joinPath(tmp.str(), "bin");
  ASSERT_TRUE(makeDirAll(app, 0755));
  std::string self = joinPath(app, "trovane-setup");
  ASSERT_TRUE(copyFile(programPath(), self));
  std::string before = readFile(self).value_or("");
  // A file of the user's that only looks like what an update leaves behind.
  ASSERT_TRUE(writeFile(self + ".old", "the user's own copy"));

  std::string local = joinPath(tmp.str(), "local");
  auto program = Process::start(Context().withTimeout(std::chrono::minutes(1)),
                                Command{.program = self,
                                        .env = {{"HOME", tmp.str()},
                                                {"APPDATA", joinPath(tmp.str(), "roaming")},
                                                {"LOCALAPPDATA", local},
                                                {"TROVANE_BROWSER", "none"},
                                                {"TROVANE_API", "http://127.0.0.1:9"},
                                                {"TROVANE_SITE", site.base()}}});
  ASSERT_TRUE(program) << program.error().text();
  // The window is up once it prints its address.
  std::string out;
  char buf[4096];
  while (out.find("http://127.0.0.1:") == std::string::npos) {
    auto n = program->read(buf);
    ASSERT_TRUE(n && *n > 0) << "the window did not open: " << out;
    out.append(buf, *n);
  }
  // Past the wait before the first check, and past the clean-up's first attempt.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(program->running()) << out;
  program->kill();

  EXPECT_TRUE(site.requests().empty()) << site.requests().at(0).path;
  EXPECT_EQ(readFile(self).value_or(""), before);
  EXPECT_EQ(readFile(self + ".old").value_or(""), "the user's own copy");
  EXPECT_FALSE(std::filesystem::exists(local));
}

}  // namespace
}  // namespace trovane::testing
