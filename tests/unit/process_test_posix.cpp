// Killing a helper's process group must never reach a stranger. The helper's id is its group's
// id; once something else has collected the helper, that number is free and can come back within
// one test run (pid_max is often 32768) as the leader of an unrelated group: a daemonised
// wineserver is one.
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "child.h"
#include "os/process.h"
#include "subprocess.h"

namespace trovane {
namespace {

// A process that leads a group of its own under a chosen id. A middle process starts it, so it is
// no child of the tests (whose waits could otherwise find it). Choosing an id needs root.
class Decoy {
 public:
  // Fails with the errno of the attempt: EPERM without root, EEXIST when the id is taken.
  static std::optional<Decoy> start(pid_t id, int& err) {
    Decoy d;
    err = 0;
    if (pipe2(d.report_, O_CLOEXEC) != 0 || pipe2(d.release_, O_CLOEXEC) != 0 ||
        (d.middle_ = fork()) < 0) {
      err = errno;
      return std::nullopt;
    }
    if (d.middle_ == 0) middle(id, d.report_[1], d.release_[0], d.release_[1]);
    closeFd(d.report_[1]);
    closeFd(d.release_[0]);

    pollfd fd{d.report_[0], POLLIN, 0};
    char answer = ETIMEDOUT;
    if (poll(&fd, 1, 10000) != 1 || read(d.report_[0], &answer, 1) != 1 || answer != 0) {
      err = answer;
      return std::nullopt;
    }
    d.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, id, 0));
    if (d.pidfd_ < 0) {
      err = errno;
      return std::nullopt;
    }
    return d;
  }

  Decoy(Decoy&& o) noexcept
      : middle_(std::exchange(o.middle_, -1)),
        pidfd_(std::exchange(o.pidfd_, -1)),
        report_{std::exchange(o.report_[0], -1), std::exchange(o.report_[1], -1)},
        release_{std::exchange(o.release_[0], -1), std::exchange(o.release_[1], -1)} {}

  // The middle process ends the decoy and itself once its release pipe closes.
  ~Decoy() {
    for (int fd : {report_[0], report_[1], release_[0], release_[1], pidfd_}) closeFd(fd);
    if (middle_ > 0) waitpid(middle_, nullptr, 0);
  }

  bool alive() const {
    pollfd fd{pidfd_, POLLIN, 0};  // readable once it has ended
    return poll(&fd, 1, 200) == 0;
  }

 private:
  Decoy() = default;

  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Runs in the forked middle process: only async-signal-safe calls from here on. It and the decoy
  // hold neither the tests' output nor the release pipe's writing end, and die with their parent,
  // so that nothing outlives the test.
  [[noreturn]] static void middle(pid_t id, int report, int release, int releaseWriter) {
    pid_t tests = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != tests) _exit(1);
    close(releaseWriter);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&id);
    args.set_tid_size = 1;
    long decoy = syscall(SYS_clone3, &args, sizeof args);
    if (decoy == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      char ok = 0;
      (void)!write(report, &ok, 1);  // the test sees a failed write as a missing answer
      for (;;) pause();
    }
    if (decoy < 0) {
      char err = static_cast<char>(errno);
      (void)!write(report, &err, 1);
      _exit(1);
    }
    char c;
    while (read(release, &c, 1) < 0 && errno == EINTR) {
    }
    kill(static_cast<pid_t>(decoy), SIGKILL);  // our own uncollected child
    waitpid(static_cast<pid_t>(decoy), nullptr, 0);
    _exit(0);
  }

  pid_t middle_ = -1;
  int pidfd_ = -1;
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST(Process, KillNeverReachesAGroupThatReusedTheHelpersId) {
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "dropped by its owner");
    Context ctx = Context().withCancel();
    auto p =
        Process::start(ctx, Command{.program = testing::testChildPath(), .args = {"sleep", "60"}});
    ASSERT_TRUE(p) << p.error().text();
    auto id = static_cast<pid_t>(p->pid());
    ASSERT_GT(id, 0);
    // Collected behind the Process's back, as a stray waitpid(-1) or an ignored SIGCHLD would.
    ASSERT_EQ(kill(id, SIGKILL), 0);
    ASSERT_EQ(waitpid(id, nullptr, 0), id);

    int err = 0;
    auto decoy = Decoy::start(id, err);
    if (err == EPERM) GTEST_SKIP() << "choosing a process id needs root";
    if (err == EEXIST) GTEST_SKIP() << "another process took the helper's id first";
    ASSERT_TRUE(decoy) << "no process took the helper's id: " << std::strerror(err);
    ASSERT_TRUE(decoy->alive());

    if (cancelled) {
      ctx.cancel();
      Status done = p->wait();
      EXPECT_FALSE(done);
    } else {
      Process dropped = std::move(*p);
    }
    EXPECT_TRUE(decoy->alive()) << "the kill reached process " << id
                                << ", which only reused the helper's id";
  }
}

// The tests' own runner of programs: a program that outruns its time limit is killed with what it
// started, so a hung tool fails its test instead of holding the suite.
TEST(RunProcess, TimeLimitKillsTheWholeTree) {
  using namespace std::chrono_literals;
  auto started = std::chrono::steady_clock::now();
  testing::ProcessResult r = testing::runProcess(testing::testChildPath(), {"tree"}, {}, 1s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(r.out.starts_with("child=")) << r.out;
  std::string grandchild = "/proc/" + r.out.substr(6, r.out.find('\n') - 6);
  for (int i = 0; i < 100 && std::filesystem::exists(grandchild); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(grandchild)) << "the grandchild outlived the limit";
}

}  // namespace
}  // namespace trovane
