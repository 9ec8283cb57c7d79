#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/text.h"
#include "os/env.h"
#include "os/process.h"

extern char** environ;

namespace trovane {

namespace {

Error sysError(std::string_view api, int code) {
  return OSError(api, code, fmt::format("{}: {}", api, std::strerror(code)));
}

ErrorOr<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (auto found = findOnPath(program)) return *found;
  return Fail(Error(fmt::format("программа {} не найдена", quote(program))));
}

// This program's environment with `extra` laid over it.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    std::erase_if(entries, [&](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

int millisUntil(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Owns the spawn attribute objects for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The argument and environment arrays of a program to start, built in full beforehand.
struct ExecArgs {
  std::vector<std::string> argStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecArgs(const std::string& program, const Command& cmd)
      : argStore{program}, envStore(environmentWith(cmd.env)) {
    argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

Error startError(const std::string& program, std::string_view api, int code) {
  return Wrap(fmt::format("не удалось запустить {}", quote(program)), sysError(api, code));
}

ErrorOr<pid_t> spawn(const std::string& program, const Command& cmd, SpawnSetup& setup) {
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  ExecArgs exec(program, cmd);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, exec.argv.data(),
                       exec.envp.data());
  if (rc != 0) return Fail(startError(program, "posix_spawn", rc));
  return pid;
}

// An executable regular file.
bool isProgramFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Whether /proc/PID is a live process: a zombie has ended and only waits to be collected.
bool running(const std::filesystem::path& procDir) {
  std::ifstream stat(procDir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may itself hold ")".
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

}  // namespace

struct Process::Impl {
  Context ctx;
  pid_t pid = 0;
  int out = -1;
  int pidfd = -1;       // readable once the process has ended
  bool window = false;  // started with startWindow: no output, asked to close before a kill
  std::mutex mu;        // guards `reaped` against a kill from the cancelling thread
  bool reaped = false;
  std::atomic<bool> killed{false};
  bool exited = false;  // the process ended; the pipe is drained without waiting
  bool eof = false;
  int exitCode = -1;
  Context::Registration onCancel;  // last: goes first, before what it uses

  // The whole process group: the helper and everything it started.
  void kill() {
    std::lock_guard lock(mu);
    if (reaped) return;
    killed = true;
    killGroup();
  }

  // Never by the bare number once the helper may have been collected: its id, and with it the
  // group's, can be reused within seconds by anyone's process (a daemon leads a group of its own).
  // Through the pidfd the kernel signals the group this very helper led, or nothing at all.
  void killGroup() {
    if (pid <= 0) return;  // kill(0) and kill(-1) would reach this program's group, or everyone
    constexpr unsigned kSignalProcessGroup = 1U << 2;  // PIDFD_SIGNAL_PROCESS_GROUP, Linux 6.9
    if (pidfd >= 0 &&
        (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, kSignalProcessGroup) == 0 ||
         errno != EINVAL))
      return;
    // Older kernels: the number is still the group's only while the helper is an uncollected
    // child of ours, which waitid tells without collecting it.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      ::kill(-pid, SIGKILL);
  }

  void reap(int& status) {
    std::lock_guard lock(mu);
    if (pidfd < 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      // By the pidfd: the bare number may belong to another child of ours by now.
      siginfo_t info{};
      while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      if (info.si_code == CLD_EXITED) status = W_EXITCODE(info.si_status, 0);
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        status = W_EXITCODE(0, info.si_status);
    }
    reaped = true;
  }

  // Whether the process has ended, waiting up to `ms` for it (-1: as long as it takes).
  bool ended(int ms) const {
    pollfd fd{pidfd, POLLIN, 0};
    for (;;) {
      int r = poll(&fd, 1, ms);
      if (r >= 0) return r > 0;
      if (errno != EINTR) return false;
    }
  }

  ~Impl() {
    onCancel = {};
    if (pid > 0 && !reaped) {
      killGroup();
      int status;
      reap(status);
    }
    if (out >= 0) close(out);
    if (pidfd >= 0) close(pidfd);
  }

  ErrorOr<size_t> read(std::span<char> buf) {
    while (!eof) {
      if (!exited) {
        pollfd fds[2] = {{out, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int r = poll(fds, 2, killed ? -1 : millisUntil(ctx));
        if (r < 0) {
          if (errno == EINTR) continue;
          return Fail(sysError("poll", errno));
        }
        if (r == 0) {
          kill();  // the deadline passed
          continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          // Ended with nothing left to say yet: what it wrote is drained below.
          exited = true;
          fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
          continue;
        }
      }
      ssize_t n = ::read(out, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 || errno == EAGAIN) break;
      if (errno == EINTR) continue;
      return Fail(sysError("read", errno));
    }
    eof = true;
    return 0;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

uint32_t Process::pid() const {
  return static_cast<uint32_t>(impl_->pid);
}

int Process::exitCode() const {
  return impl_->exitCode;
}

ErrorOr<size_t> Process::read(std::span<char> buf) {
  return impl_->read(buf);
}

bool Process::running() const {
  return !impl_->ended(0);
}

void Process::kill() {
  Impl& p = *impl_;
  if (p.ended(0)) return;
  if (p.window) {
    // Through the pidfd, which cannot reach a newer process that took over a collected id.
    syscall(SYS_pidfd_send_signal, p.pidfd, SIGTERM, nullptr, 0);
    if (p.ended(5000)) return;
  }
  p.kill();
  p.ended(-1);
}

Status Process::wait() {
  Impl& p = *impl_;
  char scratch[4096];
  while (TRY(p.read(scratch)) > 0) {
  }
  // The output can end before the process does (it may close its output).
  for (;;) {
    pollfd fd{p.pidfd, POLLIN, 0};
    int r = poll(&fd, 1, p.killed ? -1 : millisUntil(p.ctx));
    if (r > 0) break;
    if (r == 0) {
      p.kill();
    } else if (errno != EINTR) {
      return Fail(sysError("poll", errno));
    }
  }
  int status = 0;
  p.reap(status);
  if (p.killed) return Fail(p.ctx.err().value_or(ErrCancelled()));
  if (WIFSIGNALED(status))
    return Fail(Error(fmt::format("программа завершилась по сигналу {}", WTERMSIG(status))));
  p.exitCode = WEXITSTATUS(status);
  if (p.exitCode != 0) return Fail(exitCodeError(p.exitCode));
  return {};
}

ErrorOr<Process> Process::start(const Context& ctx, const Command& cmd) {
  if (auto err = ctx.err()) return Fail(*err);
  std::string program = TRY(resolveProgram(cmd.program));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(sysError("pipe2", errno));
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->out = fds[0];

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  // A group of its own, so a kill reaches everything it starts.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  auto pid = spawn(program, cmd, setup);
  close(fds[1]);
  if (!pid) return Fail(pid.error());
  impl->pid = *pid;
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, impl->pid, 0));
  if (impl->pidfd < 0) return Fail(sysError("pidfd_open", errno));  // the child is killed

  Impl* raw = impl.get();
  impl->onCancel = ctx.onCancel([raw] { raw->kill(); });
  return Process(std::move(impl));
}

ErrorOr<Process> Process::startWindow(const Command& cmd) {
  std::string program = TRY(resolveProgram(cmd.program));
  auto impl = std::make_unique<Impl>();
  impl->window = true;
  impl->eof = true;  // no output to read
  SpawnSetup setup;
  // Its chatter does not belong in this program's output.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own: it does not share this program's terminal, and a kill of its group
  // reaches the helpers it starts.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  impl->pid = TRY(spawn(program, cmd, setup));
  impl->pidfd = static_cast<int>(syscall(SYS_pidfd_open, impl->pid, 0));
  if (impl->pidfd < 0) return Fail(sysError("pidfd_open", errno));  // the child is killed
  return Process(std::move(impl));
}

namespace {

// What the started program's side reports through the pipe when it could not start.
struct StartFailure {
  int step;  // 0 fork, 1 chdir, 2 execve
  int code;
};

[[noreturn]] void reportStartFailure(int report, int step) {
  StartFailure f{step, errno};
  ssize_t n = ::write(report, &f, sizeof f);
  (void)n;  // nobody else to tell
  _exit(127);
}

// The second process of startForUser: only calls that are safe after a fork in a program with
// threads. Its child becomes the program; it ends at once, so the program belongs to the system.
[[noreturn]] void startOrphan(const std::string& program, const ExecArgs& exec,
                              const std::string& dir, int devNull, int report) {
  auto fail = [&](int step) { reportStartFailure(report, step); };
  pid_t pid = _Fork();  // without the fork handlers, which are not safe here
  if (pid < 0) fail(0);
  if (pid > 0) _exit(0);
  // A session of its own: it must not die with this program's terminal.
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  dup2(devNull, 0);
  dup2(devNull, 1);
  dup2(devNull, 2);
  if (!dir.empty() && chdir(dir.c_str()) != 0) fail(1);
  execve(program.c_str(), exec.argv.data(), exec.envp.data());
  reportStartFailure(report, 2);
}

}  // namespace

Status startForUser(const Command& cmd) {
  std::string program = TRY(resolveProgram(cmd.program));
  // Everything is prepared before the fork: the new processes may not allocate.
  ExecArgs exec(program, cmd);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Fail(startError(program, "open /dev/null", errno));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int code = errno;
    close(devNull);
    return Fail(startError(program, "pipe2", code));
  }
  // Two forks: the middle process ends at once, so the program is the system's to collect and
  // no thread of ours has to wait for it.
  pid_t middle = fork();
  if (middle == 0) startOrphan(program, exec, cmd.dir, devNull, fds[1]);
  int forkCode = errno;
  close(fds[1]);
  close(devNull);
  if (middle < 0) {
    close(fds[0]);
    return Fail(startError(program, "fork", forkCode));
  }
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without a word when the program started (the exec closed it).
  StartFailure failure{};
  ssize_t n;
  while ((n = ::read(fds[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    constexpr std::string_view kSteps[] = {"fork", "chdir", "execve"};
    return Fail(startError(program, kSteps[std::clamp(failure.step, 0, 2)], failure.code));
  }
  return {};
}

std::optional<std::string> findOnPath(std::string_view name) {
  std::string path = getEnv("PATH");
  for (std::string_view dir : splitOn(path, ':')) {
    if (dir.empty()) continue;  // the current folder is never searched
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (isProgramFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findProgram(std::string_view nameOrPath) {
  if (nameOrPath.find('/') == std::string_view::npos) return findOnPath(nameOrPath);
  std::string path(nameOrPath);
  if (isProgramFile(path)) return path;
  return std::nullopt;
}

std::vector<ProcessInfo> listProcesses(bool withPaths) {
  namespace fs = std::filesystem;
  std::vector<ProcessInfo> procs;
  std::error_code ec;
  const pid_t self = getpid();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessInfo info{.pid = static_cast<uint32_t>(std::stoul(id))};
    if (static_cast<pid_t>(info.pid) == self || !running(entry.path())) continue;
    std::error_code linkErr;
    std::string exe = fs::read_symlink(entry.path() / "exe", linkErr).string();
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);  // replaced since it started
    if (!exe.empty()) {
      info.name = asciiLower(fs::path(exe).filename().string());
    } else {
      // Other users' programs hide their image; the kernel's short name still tells.
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, info.name);
      info.name = asciiLower(info.name);
    }
    if (info.name.empty()) continue;  // ended while listed
    if (withPaths) info.path = exe;
    procs.push_back(std::move(info));
  }
  return procs;
}

}  // namespace trovane
