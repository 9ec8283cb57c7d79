// File operations on Windows: wide paths built from UTF-8, the system's own error texts.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "os/env.h"
#include "os/files.h"
#include "os/win32.h"
#include "os/winhandle.h"

namespace trovane {

// `code` is a GetLastError value. Each shared error covers two codes: a missing file and a missing
// parent folder are both ErrNotExist, while CreateFileW with CREATE_NEW reports ERROR_FILE_EXISTS
// and CreateDirectoryW reports ERROR_ALREADY_EXISTS for a taken name.
Error fileError(std::string_view op, std::string_view path, long code) {
  std::string text =
      fmt::format("{} {}: {}", op, path, win::systemMessage(static_cast<DWORD>(code)));
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Wrapped(std::move(text), ErrNotExist());
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Wrapped(std::move(text), ErrExist());
    default:
      return OSError(op, code, std::move(text));
  }
}

namespace {

std::filesystem::path native(std::string_view path) {
  return pathFromUTF8(path);
}

// Closes the file at once: 0, or the code of a write error that the system deferred to it.
DWORD closeNow(win::FileHandle& file) {
  return CloseHandle(file.release()) ? 0 : GetLastError();
}

// 0 or the code of the failed write.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

// The counterpart of the POSIX writeWithFlags: `op` and `code` keep the first failure, and each
// code is fetched before the next system call can overwrite it.
Status writeWithDisposition(std::string_view path, std::string_view data, DWORD disposition,
                            bool removeOnFailure, Flush flush = Flush::no) {
  std::filesystem::path p = native(path);
  // Sharing only reads lets others look at the file but keeps them from writing, renaming or
  // deleting it while this handle is open.
  win::FileHandle file(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(fileError("open", path, GetLastError()));
  std::string_view op = "write";
  DWORD code = writeAll(file.get(), data);
  if (code == 0 && flush == Flush::toDisk && !FlushFileBuffers(file.get())) {
    op = "flush";
    code = GetLastError();
  }
  // Closed before the delete below: the handle does not share deletion, so DeleteFileW would fail
  // while it is open.
  DWORD closeCode = closeNow(file);
  if (code == 0 && closeCode != 0) {
    op = "close";
    code = closeCode;
  }
  if (code == 0) return {};
  // Only writeNewFile asks for this; CREATE_NEW guarantees that the file did not exist before this
  // call.
  if (removeOnFailure) DeleteFileW(p.c_str());
  return Fail(fileError(op, path, code));
}

}  // namespace

ErrorOr<std::string> readFile(std::string_view path) {
  // The share flags must allow what handles already open may do. With all three, another program's
  // write or delete access does not by itself block this read.
  win::FileHandle file(CreateFileW(native(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(fileError("open", path, GetLastError()));
  HANDLE h = file.get();
  std::string out;
  LARGE_INTEGER size;
  // Only a hint that saves reallocations; the loop below reads until the end whatever the size
  // was.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
      return Fail(fileError("read", path, GetLastError()));
    // A successful read of 0 bytes is the end of the file; a failure returned above.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Windows has no permission bits for these files; `perm` is for POSIX only.
Status writeFile(std::string_view path, std::string_view data, unsigned) {
  // CREATE_ALWAYS empties a file that is already there, so a failed write does not delete it.
  return writeWithDisposition(path, data, CREATE_ALWAYS, false);
}

Status writeNewFile(std::string_view path, std::string_view data, unsigned, Flush flush) {
  return writeWithDisposition(path, data, CREATE_NEW, true, flush);
}

Status renameFile(std::string_view from, std::string_view to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy that a
  // reader could see half done.
  if (!MoveFileExW(native(from).c_str(), native(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(fileError("rename", fmt::format("{} {}", from, to), GetLastError()));
  return {};
}

// A user without administrator rights may flush only a file, never the volume.
Status syncFile(std::string_view path) {
  // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing is
  // written here.
  win::FileHandle file(CreateFileW(native(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Fail(fileError("open", path, GetLastError()));
  if (!FlushFileBuffers(file.get())) return Fail(fileError("flush", path, GetLastError()));
  return {};
}

// The rename above is written through; there is no folder to flush.
Status syncDir(std::string_view) {
  return {};
}

Status removeFile(std::string_view path) {
  if (!DeleteFileW(native(path).c_str())) return Fail(fileError("remove", path, GetLastError()));
  return {};
}

Status makeDir(std::string_view path, unsigned) {
  // With null security attributes the folder takes its access rights from its parent.
  if (!CreateDirectoryW(native(path).c_str(), nullptr))
    return Fail(fileError("mkdir", path, GetLastError()));
  return {};
}

Status statPath(std::string_view path) {
  if (GetFileAttributesW(native(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return Fail(fileError("stat", path, GetLastError()));
  return {};
}

bool isDir(std::string_view path) {
  DWORD attrs = GetFileAttributesW(native(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too; without the first test a
  // missing path would pass for a folder.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace trovane
