// An open file with the few operations the engine needs beyond whole-file helpers: positioned
// reads, truncation, exclusive creation and a close whose failure is reported. Paths are UTF-8
// text; errors carry the operation, the path and the system's own text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#ifdef _WIN32
#include "os/winhandle.h"
#endif

namespace trovane {

class File {
 public:
  enum class Mode {
    Read,       // existing file, reading only
    Replace,    // reading and writing; created when missing, emptied when present
    CreateNew,  // reading and writing; fails when the file exists
  };

  // `perm` is the new file's permission bits where the platform has them (less the umask).
  static ErrorOr<File> open(std::string_view path, Mode mode, unsigned perm = 0666);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes quietly; call close() where a failure matters

  bool isOpen() const;

  // Reads at the current position; 0 at the end of the file.
  ErrorOr<size_t> read(std::span<char> buf);
  // Reads at `offset` without caring about the current position; 0 at or past the end.
  ErrorOr<size_t> readAt(uint64_t offset, std::span<char> buf);
  // Writes everything at the current position.
  Status write(std::string_view data);
  Status seek(uint64_t offset);
  Status truncate(uint64_t size);
  ErrorOr<uint64_t> size();
  Status close();

 private:
  Error failure(std::string_view op) const;

  std::string path_;
#ifdef _WIN32
  win::FileHandle handle_;
#else
  int fd_ = -1;
#endif
};

}  // namespace trovane
