// A copy into place that fails for real: a file size limit stops the write as a full disk would.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/update.h"
#include "base/crypto.h"
#include "os/files.h"
#include "subprocess.h"

namespace trovane {
namespace {

// Writes that would make a file larger than `bytes` fail (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &signal_);
    getrlimit(RLIMIT_FSIZE, &limit_);
    rlimit small = limit_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &limit_);
    sigaction(SIGXFSZ, &signal_, nullptr);
  }

 private:
  struct sigaction signal_ {};
  rlimit limit_{};
};

TEST(ApplyUpdateCopy, FailureInPlacePutsTheOldBackAndStartsTheDownloadWhereItLies) {
  testing::TempDir tmp;
  std::string self = joinPath(tmp.str(), "trovane-setup");
  std::string downloaded = joinPath(tmp.str(), "trovane-setup-0.1.11.exe");
  std::string bytes(64 * 1024, 'n');
  ASSERT_TRUE(writeFile(self, "old executable"));
  ASSERT_TRUE(writeFile(downloaded, bytes));
  UpdateManifest m{.Version = "0.1.11",
                   .SHA256 = sha256Hex(bytes).value_or(""),
                   .Size = static_cast<int64_t>(bytes.size())};
  std::vector<std::string> started;
  Status st;
  {
    FileSizeLimit limit(1024);
    st = applyUpdateTo(self, downloaded, m, [&](const std::string& program) -> Status {
      started.push_back(program);
      return {};
    });
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readFile(self).value_or(""), "old executable");
  EXPECT_FALSE(std::filesystem::exists(self + ".old"));
  EXPECT_EQ(started, std::vector<std::string>{downloaded});
}

}  // namespace
}  // namespace trovane
