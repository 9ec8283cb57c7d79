#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "os/env.h"
#include "os/process.h"
#include "base/text.h"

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

ErrorOr<pid_t> spawn(const std::string& program, const Command& cmd, SpawnSetup& setup) {
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envStore = environmentWith(cmd.env);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0)
    return Fail(
        Wrap(fmt::format("не удалось запустить {}", quote(program)), sysError("posix_spawn", rc)));
  return pid;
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
  int pidfd = -1;  // readable once the process has ended
  std::mutex mu;   // guards `reaped` against a kill from the cancelling thread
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

Status startForUser(const Command& cmd) {
  std::string program = TRY(resolveProgram(cmd.program));
  SpawnSetup setup;
  // A session of its own: it must not die with this program's terminal.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = TRY(spawn(program, cmd, setup));
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::optional<std::string> findOnPath(std::string_view name) {
  std::string path = getEnv("PATH");
  for (std::string_view dir : splitOn(path, ':')) {
    if (dir.empty()) continue;  // the current folder is never searched
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

uint32_t currentProcessId() {
  return static_cast<uint32_t>(getpid());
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
