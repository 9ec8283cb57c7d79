// The open file on Windows: wide paths built from UTF-8, the system's own error texts.
#include "os/openfile.h"

#include <fmt/format.h>

#include "os/files.h"
#include "os/win32.h"

namespace trovane {

// Opens, reads, writes, resizes and closes files through one Win32 handle, whose file position
// read, write and seek share. Opening sets the access and disposition from the mode: reading needs
// an existing file, Replace empties or creates one, and CreateNew fails when the name is taken. A
// failed system call goes through failure, which reads GetLastError, so no other system call may
// come between the two. The path is stored before the open so that even a failed open can name its
// file.
ErrorOr<File> File::open(std::string_view path, Mode mode, unsigned /*perm*/) {
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  if (mode == Mode::Replace) {
    access |= GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  } else if (mode == Mode::CreateNew) {
    access |= GENERIC_WRITE;
    disposition = CREATE_NEW;
  }
  File f;
  f.path_ = std::string(path);
  // Others may read and delete, so a virus scanner looking at a download does not block us.
  f.handle_.reset(CreateFileW(win::toWide(path).c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.handle_) return Fail(f.failure("open"));
  return f;
}

File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

bool File::isOpen() const {
  return static_cast<bool>(handle_);
}

Error File::failure(std::string_view op) const {
  return fileError(op, path_, GetLastError());
}

ErrorOr<size_t> File::read(std::span<char> buf) {
  // The size parameter is a DWORD, so one call is capped at 1 GiB. A larger buffer comes back
  // partly filled, and a count of 0 for a non-empty buffer means the end of the file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30)), got = 0;
  if (!ReadFile(handle_.get(), buf.data(), want, &got, nullptr)) return Fail(failure("read"));
  return static_cast<size_t>(got);
}

ErrorOr<size_t> File::readAt(uint64_t offset, std::span<char> buf) {
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30)), got = 0;
  OVERLAPPED at{};
  // The 64-bit offset travels as two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(handle_.get(), buf.data(), want, &got, &at)) {
    // With an explicit offset, reading at or past the end is reported as an error, not as a zero
    // count; this gives callers the same 0 that read returns.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return Fail(failure("read"));
  }
  return static_cast<size_t>(got);
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), put = 0;
    if (!WriteFile(handle_.get(), data.data(), chunk, &put, nullptr)) return Fail(failure("write"));
    // Advances by what was really written, so a short write continues with the rest.
    data.remove_prefix(put);
  }
  return {};
}

Status File::seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN)) return Fail(failure("seek"));
  return {};
}

Status File::truncate(uint64_t size) {
  LARGE_INTEGER here{}, zero{};
  // A move by zero from the current position only reports it. SetEndOfFile cuts or extends at the
  // current position, so the code seeks to the new size first and returns to the saved place
  // afterwards.
  if (!SetFilePointerEx(handle_.get(), zero, &here, FILE_CURRENT)) return Fail(failure("truncate"));
  TRY(seek(size));
  if (!SetEndOfFile(handle_.get())) return Fail(failure("truncate"));
  return seek(static_cast<uint64_t>(here.QuadPart));
}

ErrorOr<uint64_t> File::size() {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(handle_.get(), &n)) return Fail(failure("stat"));
  return static_cast<uint64_t>(n.QuadPart);
}

Status File::close() {
  if (!handle_) return {};
  // The handle is released before the call, so the destructor cannot close it again even when
  // CloseHandle fails.
  if (!CloseHandle(handle_.release())) return Fail(failure("close"));
  return {};
}

}  // namespace trovane
