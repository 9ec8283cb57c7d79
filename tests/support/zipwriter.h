// Builds zip archives in memory for tests: stored and deflated members, an optional comment and
// the zip64 records, with the offsets that tests need to damage them on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trovane::testing {

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = true;
};

struct ZipOptions {
  bool zip64 = false;  // sizes and offsets in zip64 fields, with the zip64 end records
  std::string comment;
};

struct ZipImage {
  std::string bytes;
  std::vector<uint64_t> localOffsets;  // one per member
  std::vector<uint64_t> dataOffsets;   // where each member's stored bytes begin
  uint64_t directoryOffset = 0;
  uint64_t endOffset = 0;  // the classic end record
};

ZipImage makeZip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

// Little-endian field writers for editing images in place.
void put16(std::string& b, uint64_t at, uint16_t v);
void put32(std::string& b, uint64_t at, uint32_t v);

}  // namespace trovane::testing
