// File operations on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "os/env.h"
#include "os/files.h"

namespace trovane {

// `code` is an errno value. Wrapping the two shared errors is what lets `Is` find them: makeDirAll
// and writeTemporary take a different path on ErrExist, readJSONFile on ErrNotExist.
Error fileError(std::string_view op, std::string_view path, long code) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(static_cast<int>(code)));
  if (code == ENOENT) return Wrapped(std::move(text), ErrNotExist());
  if (code == EEXIST) return Wrapped(std::move(text), ErrExist());
  return OSError(op, code, std::move(text));
}

namespace {

std::string native(std::string_view path) {
  return pathFromUTF8(path).native();
}

// An open descriptor, closed on every way out; `close` reports a write error that the
// system deferred to it.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed, so that the destructor cannot close a number the system
    // may have handed out again.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// 0 or the errno of the failed fsync.
int syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Runs open, write, optional flush and close in that order. `op` and `code` hold the first
// failure, so an error from close is reported only when the steps before it succeeded.
Status writeWithFlags(std::string_view path, std::string_view data, unsigned perm, int flags,
                      bool removeOnFailure, Flush flush = Flush::no) {
  std::string p = native(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(fileError("open", path, errno));
  File file(fd);
  std::string_view op = "write";
  int code = writeAll(file.fd(), data);
  if (code == 0 && flush == Flush::toDisk) {
    op = "fsync";
    code = syncFd(file.fd());
  }
  int closeCode = file.close();
  if (code == 0 && closeCode != 0) {
    op = "close";
    code = closeCode;
  }
  if (code == 0) return {};
  // Asked for by writeNewFile alone: O_EXCL proves that this call made the file. Under O_TRUNC the
  // file may have been there before, so it stays.
  if (removeOnFailure) ::unlink(p.c_str());
  return Fail(fileError(op, path, code));
}

}  // namespace

ErrorOr<std::string> readFile(std::string_view path) {
  std::string p = native(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(fileError("open", path, errno));
  File file(fd);
  std::string out;
  struct stat st;
  // The size only saves reallocations. Files under /proc report 0 and others may grow meanwhile,
  // so the loop trusts nothing but a read of 0 bytes as the end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeFile(std::string_view path, std::string_view data, unsigned perm) {
  return writeWithFlags(path, data, perm, O_TRUNC, false);
}

Status writeNewFile(std::string_view path, std::string_view data, unsigned perm, Flush flush) {
  return writeWithFlags(path, data, perm, O_EXCL, true, flush);
}

Status syncDir(std::string_view path) {
  // O_DIRECTORY makes the open fail on anything but a folder; read-only access is enough for
  // fsync.
  int fd = ::open(native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  File dir(fd);
  if (int code = syncFd(dir.fd())) return Fail(fileError("fsync", path, code));
  return {};
}

Status syncFile(std::string_view path) {
  int fd = ::open(native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError("open", path, errno));
  File file(fd);
  // Unwritten data belongs to the file, not to the descriptor that wrote it, so this new read-only
  // descriptor flushes what writeTemporary left in the cache.
  while (::fdatasync(fd) != 0)
    if (errno != EINTR) return Fail(fileError("fdatasync", path, errno));
  return {};
}

Status renameFile(std::string_view from, std::string_view to) {
  // Between file systems this fails with EXDEV; it never falls back to a copy.
  if (::rename(native(from).c_str(), native(to).c_str()) != 0)
    return Fail(fileError("rename", fmt::format("{} {}", from, to), errno));
  return {};
}

Status removeFile(std::string_view path) {
  if (::unlink(native(path).c_str()) != 0) return Fail(fileError("remove", path, errno));
  return {};
}

Status makeDir(std::string_view path, unsigned perm) {
  if (::mkdir(native(path).c_str(), static_cast<mode_t>(perm)) != 0)
    return Fail(fileError("mkdir", path, errno));
  return {};
}

Status statPath(std::string_view path) {
  struct stat st;
  if (::stat(native(path).c_str(), &st) != 0) return Fail(fileError("stat", path, errno));
  return {};
}

bool isDir(std::string_view path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one. A path that cannot be looked at gives
  // false, the same as a missing one.
  return ::stat(native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace trovane
