// Reading zip archives: the central directory (zip64 included) and streaming of stored and
// deflated members with a CRC-32 check. Every offset and length read from the archive is checked
// against the file, so a damaged archive is an error and never a read out of bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trovane::zip {

struct Entry {
  std::string name;  // as stored, '/' between folders
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localHeaderOffset = 0;
};

// One member being read. Reading ends with a check of the size and CRC-32, so the caller sees a
// mismatch as an error before it sees the end.
class Member {
 public:
  Member(Member&&) noexcept;
  Member& operator=(Member&&) noexcept;
  ~Member();

  // Fills up to buf.size() bytes; 0 at the end of the member.
  ErrorOr<size_t> read(std::span<char> buf);

 private:
  friend class Archive;
  struct State;
  explicit Member(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The archive's bytes, read at any offset. The OS layer gives one over a file (os/zipfile.h).
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to buf.size() bytes at `offset`; 0 at or past the end.
  virtual ErrorOr<size_t> readAt(uint64_t offset, std::span<char> buf) = 0;
  virtual ErrorOr<uint64_t> size() = 0;
};

class Archive {
 public:
  static ErrorOr<Archive> open(std::shared_ptr<Source> source);

  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry whose stored name equals `name` exactly.
  const Entry* find(std::string_view name) const;
  ErrorOr<Member> openMember(const Entry& entry);

 private:
  Archive() = default;
  Status readDirectory();

  std::shared_ptr<Source> file_;
  uint64_t fileSize_ = 0;
  uint64_t directoryOffset_ = 0;  // members' data lies before it
  std::vector<Entry> entries_;
};

// The content of a whole gzip stream held in memory; a damaged or cut stream, or bytes after
// it, is an error.
ErrorOr<std::string> gunzip(std::string_view data);

}  // namespace trovane::zip
