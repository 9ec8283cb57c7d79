/*
 * Starts programs with CreateProcessW, collects a helper's output and exit code, and finds
 * programs on PATH or among the running ones. A helper gets a private pipe and, where possible, a
 * job object, and is tied to its context; window programs and programs for the user take the
 * simpler path through startShown. Reading waits on the pipe and the process together, then drains
 * the pipe once the process has ended. wait first reads the output to its end and only then
 * fetches the exit code. Cancellation may call kill from another thread, which is why the killed
 * flag is atomic.
 */
#include <windows.h>
// windows.h first: the tool help header needs its types.
#include <tlhelp32.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "os/win32.h"
#include "os/winhandle.h"

namespace trovane {

namespace {

// A ready command line wins over the arguments. Otherwise the program comes first, since programs
// expect their own name as argument zero.
std::wstring commandLineOf(const std::string& program, const Command& cmd) {
  if (!cmd.commandLine.empty()) return win::toWide(cmd.commandLine);
  std::wstring line;
  win::appendQuotedArg(line, win::toWide(program));
  for (const auto& arg : cmd.args) {
    line += L' ';
    win::appendQuotedArg(line, win::toWide(arg));
  }
  return line;
}

// Compares without regard to case, as Windows does for variable names, so an extra "PATH" replaces
// an inherited "Path".
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This program's environment with `extra` laid over it, as a block for CreateProcessW.
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, so each step skips a
    // string and its terminator.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) {
    std::wstring wname = win::toWide(name);
    // Names such as "=C:" start with "=", so the separator is searched after the first letter.
    std::erase_if(entries, [&](const std::wstring& e) {
      // For "=C:=C:\work" the search from index 1 finds the separator at 3, which leaves the name
      // "=C:".
      size_t eq = e.find(L'=', 1);
      return eq != std::wstring::npos && sameName(std::wstring_view(e).substr(0, eq), wname);
    });
    entries.push_back(wname + L"=" + win::toWide(value));
  }
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  // A second null ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  out += L'\0';
  return out;
}

ErrorOr<std::string> resolveProgram(const std::string& program) {
  // A colon counts as a path too, so "C:tool.exe" is passed on unchanged instead of being looked
  // up on PATH.
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  if (auto found = findOnPath(program)) return *found;
  return Fail(Error(fmt::format("программа {} не найдена", quote(program))));
}

DWORD millisUntil(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return INFINITE;
  // Rounding up keeps a wait from ending early: 0.2 ms left becomes 1, not 0. The cap below stays
  // under INFINITE, which would mean no limit at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// An inbound pipe whose reading end allows overlapped reads, so a read can also watch the
// process. Anonymous pipes cannot do that.
struct Pipe {
  win::FileHandle read;
  win::FileHandle write;  // inheritable, for the child
};

// Creates the reading end first, then opens the writing end by name as a client. The process id, a
// counter and a random number keep names apart, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation
// fail if the name already exists. Only the writing end is inheritable.
ErrorOr<Pipe> makePipe() {
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  std::wstring name = win::toWide(
      fmt::format("\\\\.\\pipe\\trovane-setup-{}-{}-{}", GetCurrentProcessId(), serial++, rd()));
  Pipe p;
  p.read.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 64 * 1024, 0, nullptr));
  if (!p.read) return Fail(win::lastError("CreateNamedPipeW"));
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  p.write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!p.write) return Fail(win::lastError("CreateFileW"));
  return p;
}

// Limits which handles the child inherits to exactly `handles`, so a helper started by another
// thread at the same moment cannot keep this pipe open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    // The list stores a pointer to the handle array, not a copy, so handles_ must live as long as
    // the list does. That is also why the class cannot be copied.
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  // Null when the setup failed; start then falls back to the plain startup structure, without the
  // restriction on handles.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// State behind a Process, kept at a fixed address so the cancel callback can hold a plain pointer
// to it. For a window program the job, the pipe and the event stay empty.
struct Process::Impl {
  Context ctx;
  win::Handle process;
  win::Handle job;  // the process and all it starts; empty when assignment was refused
  win::FileHandle out;
  win::Handle readDone;
  DWORD pid = 0;
  std::atomic<bool> killed{false};
  bool exited = false;  // the process ended; the pipe is drained without waiting
  bool eof = false;
  // Set once wait has seen the process end, so the destructor need not check it again.
  bool waited = false;
  int exitCode = -1;
  Context::Registration onCancel;  // last: goes first, before the handles it uses

  void kill() {
    // The flag goes up before the process is ended, so a wait woken by that end already sees it
    // and reports a cancellation instead of exit code 1.
    killed = true;
    if (job)
      TerminateJobObject(job.get(), 1);
    else
      TerminateProcess(process.get(), 1);
  }

  ~Impl() {
    onCancel = {};
    // The process handle is empty when starting failed early, and then there is nothing to kill.
    if (process && !waited && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      kill();
      WaitForSingleObject(process.get(), 5000);
    }
  }

  // Reads what is already in the pipe after the process ended.
  ErrorOr<size_t> drain(std::span<char> buf) {
    // Peeking never blocks. A plain read could, because a program the helper started may still
    // hold the writing end open. Asking for no more than is available lets the read finish at
    // once: with 100 bytes waiting and a 4096-byte buffer it takes 100, and the next call finds
    // none and marks the end.
    DWORD avail = 0;
    if (!PeekNamedPipe(out.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) {
      eof = true;
      return 0;
    }
    OVERLAPPED ov{.hEvent = readDone.get()};
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(avail, buf.size()));
    if (!ReadFile(out.get(), buf.data(), want, &got, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(out.get(), &ov, &got, TRUE)) {
        eof = true;
        return 0;
      }
    }
    return got;
  }

  // Starts an overlapped read and, if it is pending, waits for data, the end of the process or the
  // deadline. In the last two cases the read is cancelled and the loop goes round, either to drain
  // the pipe or to wait for the killed process.
  ErrorOr<size_t> read(std::span<char> buf) {
    while (!eof) {
      if (exited) return drain(buf);
      OVERLAPPED ov{.hEvent = readDone.get()};
      DWORD got = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1 << 20));
      if (ReadFile(out.get(), buf.data(), want, &got, &ov)) {
        if (got > 0) return got;
        // Success with no bytes means the other side wrote an empty block, which is not the end of
        // the output.
        continue;
      }
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;
      if (err != ERROR_IO_PENDING) return Fail(win::lastError("ReadFile", err));
      HANDLE waitFor[2] = {readDone.get(), process.get()};
      // When both are signalled the lower index is reported, so finished data comes before the
      // process's end. After a kill the wait has no limit, because a deadline already past would
      // time out again and again.
      DWORD r = WaitForMultipleObjects(2, waitFor, FALSE, killed ? INFINITE : millisUntil(ctx));
      if (r == WAIT_OBJECT_0 + 1) {
        exited = true;
      } else if (r == WAIT_TIMEOUT) {
        kill();  // the deadline passed
      } else if (r != WAIT_OBJECT_0) {
        DWORD code = GetLastError();
        CancelIoEx(out.get(), &ov);
        // The system may write to ov and the buffer until the read is over, so this waits for the
        // cancelled read before the function returns.
        GetOverlappedResult(out.get(), &ov, &got, TRUE);
        return Fail(win::lastError("WaitForMultipleObjects", code));
      }
      if (r != WAIT_OBJECT_0) CancelIoEx(out.get(), &ov);
      // A cancelled read may have completed anyway; what it got counts.
      if (GetOverlappedResult(out.get(), &ov, &got, TRUE)) {
        if (got > 0) return got;
        continue;
      }
      err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;
      // An aborted read is the result of the cancel above, so the loop simply tries again.
      if (err != ERROR_OPERATION_ABORTED) return Fail(win::lastError("ReadFile", err));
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
  return impl_->pid;
}

int Process::exitCode() const {
  return impl_->exitCode;
}

ErrorOr<size_t> Process::read(std::span<char> buf) {
  return impl_->read(buf);
}

bool Process::running() const {
  // A process handle is signalled when the process ends, so a timeout after zero milliseconds
  // means it still runs.
  return WaitForSingleObject(impl_->process.get(), 0) == WAIT_TIMEOUT;
}

void Process::kill() {
  if (!running()) return;
  impl_->kill();
  // Termination is only requested by the call above and completes later, so this gives it up to
  // five seconds.
  WaitForSingleObject(impl_->process.get(), 5000);
}

Status Process::wait() {
  Impl& p = *impl_;
  char scratch[4096];
  // The output is emptied first, because a helper facing a full pipe would block in its write and
  // never end.
  while (TRY(p.read(scratch)) > 0) {
  }
  // The output can end before the process does (it may close its output).
  for (;;) {
    DWORD r = WaitForSingleObject(p.process.get(), p.killed ? INFINITE : millisUntil(p.ctx));
    if (r == WAIT_OBJECT_0) break;
    if (r != WAIT_TIMEOUT) return Fail(win::lastError("WaitForSingleObject"));
    p.kill();
  }
  p.waited = true;
  // A kill outranks the exit code, and exitCode stays -1. If kill was called directly while the
  // context was still live, the context has no error and ErrCancelled stands in.
  if (p.killed) return Fail(p.ctx.err().value_or(ErrCancelled()));
  DWORD code = 0;
  if (!GetExitCodeProcess(p.process.get(), &code))
    return Fail(win::lastError("GetExitCodeProcess"));
  p.exitCode = static_cast<int>(code);
  // A long has 32 bits on Windows, so 0xC0000005 arrives as -1073741819 and the negative value
  // selects the hexadecimal text.
  if (code != 0) return Fail(exitCodeError(static_cast<long>(code)));
  return {};
}

ErrorOr<Process> Process::start(const Context& ctx, const Command& cmd) {
  if (auto err = ctx.err()) return Fail(*err);
  std::string program = TRY(resolveProgram(cmd.program));
  auto failed = [&](Error err) {
    return Wrap(fmt::format("не удалось запустить {}", quote(program)), std::move(err));
  };

  // The writing end stays in this local and closes on return. From then on only the child's side
  // holds it, so the pipe breaks, and read sees the end, once the last holder closes it.
  Pipe pipe = TRY(makePipe());
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  win::FileHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
  if (!input) return Fail(failed(win::lastError("CreateFileW NUL")));

  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  impl->out = std::move(pipe.read);
  impl->readDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->readDone) return Fail(failed(win::lastError("CreateEventW")));
  impl->job.reset(CreateJobObjectW(nullptr, nullptr));

  InheritList inheritOnly({pipe.write.get(), input.get()});
  STARTUPINFOEXW si{};
  si.lpAttributeList = inheritOnly.get();
  // The size tells CreateProcessW which of the two structures it is given, and must agree with the
  // EXTENDED_STARTUPINFO_PRESENT flag set below.
  si.StartupInfo.cb = si.lpAttributeList ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = pipe.write.get();
  si.StartupInfo.hStdError = pipe.write.get();

  std::wstring app = win::toWide(program);
  std::wstring line = commandLineOf(program, cmd);
  // An empty string is later passed as a null pointer, which makes the child inherit this
  // program's environment unchanged.
  std::wstring env = cmd.env.empty() ? std::wstring() : environmentWith(cmd.env);
  std::wstring dir = win::toWide(cmd.dir);
  // Started suspended, so the process joins the job before it runs any code; a child it started
  // earlier would be outside the job and survive a kill.
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (si.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may modify the command line, so it needs the string's own writable buffer.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(),
                      &si.StartupInfo, &pi))
    return Fail(failed(win::lastError("CreateProcessW")));
  impl->process.reset(pi.hProcess);
  win::Handle thread(pi.hThread);
  impl->pid = pi.dwProcessId;
  // Without the job only the process itself can be killed; that still beats not starting.
  if (impl->job && !AssignProcessToJobObject(impl->job.get(), pi.hProcess)) impl->job.reset();
  ResumeThread(thread.get());

  Impl* raw = impl.get();
  // Registered only after the process and job handles are settled, since kill uses both. The
  // pointer stays valid when the Process is moved, because the move passes on ownership without
  // relocating Impl.
  impl->onCancel = ctx.onCancel([raw] { raw->kill(); });
  return Process(std::move(impl));
}

namespace {

struct Shown {
  win::Handle process;
  DWORD pid = 0;
};

// Starts a program as the user would: its window shown, none of this program's handles.
ErrorOr<Shown> startShown(const Command& cmd) {
  std::string program = TRY(resolveProgram(cmd.program));
  std::wstring app = win::toWide(program);
  std::wstring line = commandLineOf(program, cmd);
  std::wstring env = cmd.env.empty() ? std::wstring() : environmentWith(cmd.env);
  std::wstring dir = win::toWide(cmd.dir);
  STARTUPINFOW si{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION pi{};
  // FALSE keeps every inheritable handle of this program out of the child. No job is created
  // either, so a later kill ends this process alone.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(), &si,
                      &pi))
    return Fail(Wrap(fmt::format("не удалось запустить {}", quote(program)),
                     win::lastError("CreateProcessW")));
  win::Handle thread(pi.hThread);
  return Shown{win::Handle(pi.hProcess), pi.dwProcessId};
}

}  // namespace

ErrorOr<Process> Process::startWindow(const Command& cmd) {
  Shown started = TRY(startShown(cmd));
  auto impl = std::make_unique<Impl>();
  impl->process = std::move(started.process);
  impl->pid = started.pid;
  // Makes read return 0 at once without touching the empty pipe handle, so wait goes straight to
  // waiting for the process.
  impl->eof = true;  // no output pipe
  return Process(std::move(impl));
}

Status startForUser(const Command& cmd) {
  TRY(startShown(cmd));  // the handles close here; the program runs on alone
  return {};
}

// Tries every form of the name in one folder before moving to the next. "git" is tried as git.com,
// git.exe and so on, in PATHEXT order. "git.exe" is first tried as it stands, because its ending
// is a listed extension. "tool.v2" has no listed ending, so it is tried only with extensions
// added.
std::optional<std::string> findOnPath(std::string_view name) {
  std::string pathext = getEnv("PATHEXT");
  if (pathext.empty()) pathext = ".com;.exe;.bat;.cmd";
  std::vector<std::wstring> exts;
  for (std::string_view e : splitOn(pathext, ';'))
    if (!e.empty()) exts.push_back(win::lowerCase(win::toWide(e)));
  std::wstring wname = win::toWide(name);
  size_t dot = wname.rfind(L'.');
  bool hasExt = dot != std::wstring::npos &&
                std::ranges::find(exts, win::lowerCase(wname.substr(dot))) != exts.end();

  std::string path = getEnv("PATH");
  for (std::string_view dir : splitOn(path, ';')) {
    while (dir.starts_with('"')) dir.remove_prefix(1);
    while (dir.ends_with('"')) dir.remove_suffix(1);
    // Skips empty entries, including a bare pair of quotes stripped above; joined with the name,
    // an empty folder would mean the current one.
    if (dir.empty()) continue;
    std::filesystem::path base = pathFromUTF8(dir);
    if (hasExt && isFile(pathToUTF8(base / wname))) return pathToUTF8(base / wname);
    for (const auto& ext : exts)
      if (std::string c = pathToUTF8(base / (wname + ext)); isFile(c)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> findProgram(std::string_view nameOrPath) {
  if (nameOrPath.find_first_of("\\/:") == std::string_view::npos) return findOnPath(nameOrPath);
  // A path must name the file exactly; no extension is added to it as on PATH.
  if (isFile(nameOrPath)) return std::string(nameOrPath);
  return std::nullopt;
}

std::vector<ProcessInfo> listProcesses(bool withPaths) {
  std::vector<ProcessInfo> procs;
  win::FileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return procs;
  DWORD self = GetCurrentProcessId();
  // The size must be filled in beforehand, or Process32FirstW fails.
  PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) continue;
    ProcessInfo info{.pid = entry.th32ProcessID,
                     .name = win::fromWide(win::lowerCase(std::wstring_view(
                         entry.szExeFile, wcsnlen(entry.szExeFile, std::size(entry.szExeFile)))))};
    if (withPaths) {
      // The limited right is enough for the image path and is granted for more processes than full
      // query access. Where it is still refused, the process is listed with an empty path.
      win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      if (h) {
        std::wstring buf(32768, L'\0');
        // Goes in as the buffer's capacity and comes back as the number of characters written,
        // without the final null.
        DWORD size = static_cast<DWORD>(buf.size());
        if (QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size))
          info.path = win::fromWide(std::wstring_view(buf.data(), size));
      }
    }
    procs.push_back(std::move(info));
  }
  return procs;
}

}  // namespace trovane
