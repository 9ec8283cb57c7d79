#include "zipwriter.h"

#include <zlib.h>

#include <stdexcept>

namespace trovane::testing {

namespace {

void add(std::string& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

void put16(std::string& b, uint64_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

ZipImage makeZip(const std::vector<ZipMember>& members, const ZipOptions& options) {
  ZipImage img;
  std::string& b = img.bytes;
  std::string dir;
  for (const auto& m : members) {
    std::string body = m.deflate ? rawDeflate(m.data) : m.data;
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    uint16_t method = m.deflate ? 8 : 0;
    uint64_t local = b.size();
    img.localOffsets.push_back(local);

    // Local header; in zip64 mode the sizes go to the extra field.
    std::string localExtra;
    if (options.zip64) {
      add(localExtra, 1, 2);
      add(localExtra, 16, 2);
      add(localExtra, m.data.size(), 8);
      add(localExtra, body.size(), 8);
    }
    add(b, 0x04034b50, 4);
    add(b, options.zip64 ? 45 : 20, 2);
    add(b, 0, 2);  // flags
    add(b, method, 2);
    add(b, 0, 4);  // time, date
    add(b, crc, 4);
    add(b, options.zip64 ? 0xFFFFFFFF : body.size(), 4);
    add(b, options.zip64 ? 0xFFFFFFFF : m.data.size(), 4);
    add(b, m.name.size(), 2);
    add(b, localExtra.size(), 2);
    b += m.name;
    b += localExtra;
    img.dataOffsets.push_back(b.size());
    b += body;

    std::string extra;
    if (options.zip64) {
      add(extra, 1, 2);
      add(extra, 24, 2);
      add(extra, m.data.size(), 8);
      add(extra, body.size(), 8);
      add(extra, local, 8);
    }
    add(dir, 0x02014b50, 4);
    add(dir, 0x031E, 2);  // made by
    add(dir, options.zip64 ? 45 : 20, 2);
    add(dir, 0, 2);
    add(dir, method, 2);
    add(dir, 0, 4);
    add(dir, crc, 4);
    add(dir, options.zip64 ? 0xFFFFFFFF : body.size(), 4);
    add(dir, options.zip64 ? 0xFFFFFFFF : m.data.size(), 4);
    add(dir, m.name.size(), 2);
    add(dir, extra.size(), 2);
    add(dir, 0, 2);  // comment
    add(dir, 0, 2);  // disk
    add(dir, 0, 2);  // internal attributes
    add(dir, 0, 4);  // external attributes
    add(dir, options.zip64 ? 0xFFFFFFFF : local, 4);
    dir += m.name;
    dir += extra;
  }
  img.directoryOffset = b.size();
  b += dir;

  if (options.zip64) {
    uint64_t end64 = b.size();
    add(b, 0x06064b50, 4);
    add(b, 44, 8);  // size of the rest of the record
    add(b, 45, 2);
    add(b, 45, 2);
    add(b, 0, 4);
    add(b, 0, 4);
    add(b, members.size(), 8);
    add(b, members.size(), 8);
    add(b, dir.size(), 8);
    add(b, img.directoryOffset, 8);
    add(b, 0x07064b50, 4);
    add(b, 0, 4);
    add(b, end64, 8);
    add(b, 1, 4);
  }
  img.endOffset = b.size();
  add(b, 0x06054b50, 4);
  add(b, 0, 2);
  add(b, 0, 2);
  add(b, options.zip64 ? 0xFFFF : members.size(), 2);
  add(b, options.zip64 ? 0xFFFF : members.size(), 2);
  add(b, options.zip64 ? 0xFFFFFFFF : dir.size(), 4);
  add(b, options.zip64 ? 0xFFFFFFFF : img.directoryOffset, 4);
  add(b, options.comment.size(), 2);
  b += options.comment;
  return img;
}

}  // namespace trovane::testing
