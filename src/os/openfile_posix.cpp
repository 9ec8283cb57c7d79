// The open file on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"

namespace trovane {

ErrorOr<File> File::open(std::string_view path, Mode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::Replace:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case Mode::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  File f;
  // Stored before the open because failure() puts it in the error text.
  f.path_ = std::string(path);
  f.fd_ = ::open(pathFromUTF8(path).c_str(), flags, static_cast<mode_t>(perm));
  if (f.fd_ < 0) return Fail(f.failure("open"));
  return f;
}

File::File(File&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // The source no longer owns the descriptor; otherwise its destructor would close the one held
  // here.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close its own descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::isOpen() const {
  return fd_ >= 0;
}

// Takes the code from errno, so call it right after the failed system call.
Error File::failure(std::string_view op) const {
  return fileError(op, path_, errno);
}

ErrorOr<size_t> File::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // May be fewer bytes than asked for even before the end; only 0 for a non-empty `buf` means
    // the end.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(failure("read"));
  }
}

ErrorOr<size_t> File::readAt(uint64_t offset, std::span<char> buf) {
  for (;;) {
    // pread leaves the file position alone, so it can be mixed with read and write.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(failure("read"));
  }
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(failure("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(failure("seek"));
  return {};
}

Status File::truncate(uint64_t size) {
  // The position does not move: after cutting 100 bytes to 40 with the position at 100, the next
  // write lands at 100 and leaves a gap of zeros unless seek(40) comes first.
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Fail(failure("truncate"));
  return {};
}

ErrorOr<uint64_t> File::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(failure("stat"));
  return static_cast<uint64_t>(st.st_size);
}

Status File::close() {
  // Closing twice, or closing a file that was moved from, is a success.
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // EINTR is not a failure here: Linux has released the descriptor by then, and a second close
  // could hit a reused number.
  if (rc != 0 && errno != EINTR) return Fail(failure("close"));
  return {};
}

}  // namespace trovane
