#include "base/zip.h"

#include <zlib.h>

#include <fmt/format.h>
#include <algorithm>
#include <optional>

namespace trovane::zip {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kLocalHeaderLen = 30;
constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr size_t kInputChunk = 64 * 1024;
// zlib counts in 32-bit units.
constexpr size_t kMaxStep = size_t{1} << 30;

// Little-endian fields from a block already in memory; running past the end clears ok().
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  std::string_view take(size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint64_t uint(size_t width) {
    std::string_view b = take(width);
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
  uint64_t u64() { return uint(8); }
  size_t left() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

uint32_t sigAt(std::string_view b, size_t i) {
  return Fields(b.substr(i, 4)).u32();
}

Error damaged(std::string text) {
  return Error(std::move(text));
}

// Reads exactly buf.size() bytes at `offset`; a shorter archive is an error.
Status readFullAt(Source& source, uint64_t offset, std::span<char> buf) {
  while (!buf.empty()) {
    size_t got = TRY(source.readAt(offset, buf));
    if (got == 0) return Fail(Error("файл короче, чем ожидалось"));
    offset += got;
    buf = buf.subspan(got);
  }
  return {};
}

ErrorOr<std::string> readBlock(Source& source, uint64_t offset, size_t n) {
  std::string buf(n, '\0');
  TRY(readFullAt(source, offset, buf));
  return buf;
}

// Sizes and offset that did not fit 32 bits live in the zip64 extra field, in this order and
// only for the fields that hold the all-ones marker.
Status applyZip64Extra(std::string_view extra, Entry& e) {
  Fields f(extra);
  while (f.left() >= 4) {
    uint16_t id = f.u16();
    uint16_t len = f.u16();
    std::string_view body = f.take(len);
    if (!f.ok()) return Fail(damaged("дополнительное поле записи оглавления обрывается"));
    if (id != kZip64ExtraID) continue;
    Fields z(body);
    if (e.size == 0xFFFFFFFF) e.size = z.u64();
    if (e.compressedSize == 0xFFFFFFFF) e.compressedSize = z.u64();
    if (e.localHeaderOffset == 0xFFFFFFFF) e.localHeaderOffset = z.u64();
    if (!z.ok()) return Fail(damaged("поле zip64 записи оглавления обрывается"));
    return {};
  }
  if (e.size == 0xFFFFFFFF || e.compressedSize == 0xFFFFFFFF || e.localHeaderOffset == 0xFFFFFFFF)
    return Fail(damaged("в записи оглавления нет поля zip64"));
  return {};
}

}  // namespace

struct Member::State {
  std::shared_ptr<Source> file;
  Entry entry;
  uint64_t pos = 0;   // next compressed byte in the archive
  uint64_t left = 0;  // compressed bytes not yet read
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool ended = false;
  std::optional<Error> failed;
  bool inflating = false;
  z_stream z{};
  std::string input;

  ~State() {
    if (inflating) inflateEnd(&z);
  }

  Error fail(std::string text) {
    failed = Error(std::move(text));
    return *failed;
  }

  ErrorOr<size_t> readStored(std::span<char> buf) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (auto st = readFullAt(*file, pos, buf.first(n)); !st)
      return Fail(fail(fmt::format("элемент {} обрывается: {}", entry.name, st.error().text())));
    pos += n;
    left -= n;
    if (left == 0) ended = true;
    return n;
  }

  ErrorOr<size_t> readDeflated(std::span<char> buf) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    while (z.avail_out == buf.size() && !ended) {
      if (z.avail_in == 0) {
        if (left == 0) return Fail(fail(fmt::format("элемент {} обрывается", entry.name)));
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, input.size()));
        if (auto st = readFullAt(*file, pos, std::span(input).first(n)); !st)
          return Fail(
              fail(fmt::format("элемент {} обрывается: {}", entry.name, st.error().text())));
        pos += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(n);
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(fail(fmt::format("элемент {} повреждён: {}", entry.name,
                                     z.msg ? z.msg : fmt::format("код zlib {}", rc))));
      }
    }
    return buf.size() - z.avail_out;
  }

  ErrorOr<size_t> read(std::span<char> buf) {
    if (failed) return Fail(*failed);
    if (ended && produced == entry.size && crc == entry.crc32) return 0;
    if (buf.empty()) return 0;
    buf = buf.first(std::min(buf.size(), kMaxStep));
    size_t n = TRY(entry.method == kStored ? readStored(buf) : readDeflated(buf));
    produced += n;
    if (produced > entry.size)
      return Fail(fail(fmt::format("элемент {} больше, чем указано в оглавлении", entry.name)));
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n)));
    if (ended) {
      if (produced != entry.size)
        return Fail(fail(fmt::format("элемент {} меньше, чем указано в оглавлении", entry.name)));
      if (crc != entry.crc32)
        return Fail(fail(fmt::format("не совпала контрольная сумма элемента {}", entry.name)));
    }
    return n;
  }
};

Member::Member(std::unique_ptr<State> state) : state_(std::move(state)) {}
Member::Member(Member&&) noexcept = default;
Member& Member::operator=(Member&&) noexcept = default;
Member::~Member() = default;

ErrorOr<size_t> Member::read(std::span<char> buf) {
  return state_->read(buf);
}

ErrorOr<Archive> Archive::open(std::shared_ptr<Source> source) {
  Archive a;
  a.file_ = std::move(source);
  a.fileSize_ = TRY(a.file_->size());
  TRY(a.readDirectory());
  return a;
}

Status Archive::readDirectory() {
  if (fileSize_ < kEndLen) return Fail(damaged("не найден конец оглавления"));

  // The end record sits in the last 22 bytes plus a comment of up to 65,535 bytes; search
  // backwards so that the last record wins.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize_, kEndLen + 0xFFFF));
  uint64_t tailStart = fileSize_ - tailLen;
  std::string tail = TRY(readBlock(*file_, tailStart, tailLen));
  std::optional<size_t> at;
  for (size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    if (sigAt(tail, i) != kEndSig) continue;
    size_t commentLen = Fields(std::string_view(tail).substr(i + 20, 2)).u16();
    if (i + kEndLen + commentLen > tailLen) continue;
    at = i;
    break;
  }
  if (!at) return Fail(damaged("не найден конец оглавления"));
  uint64_t endOffset = tailStart + *at;

  Fields end(std::string_view(tail).substr(*at + 4, kEndLen - 4));
  uint64_t disk = end.u16(), directoryDisk = end.u16();
  end.u16();  // entries on this disk
  uint64_t count = end.u16();
  uint64_t directorySize = end.u32();
  uint64_t directoryOffset = end.u32();
  uint64_t directoryLimit = endOffset;  // the directory ends where the end records begin

  if (endOffset >= kEnd64LocatorLen) {
    std::string loc = TRY(readBlock(*file_, endOffset - kEnd64LocatorLen, kEnd64LocatorLen));
    if (sigAt(loc, 0) == kEnd64LocatorSig) {
      Fields l(std::string_view(loc).substr(4));
      l.u32();  // disk holding the zip64 end record
      uint64_t end64Offset = l.u64();
      if (end64Offset > endOffset - kEnd64LocatorLen ||
          endOffset - kEnd64LocatorLen - end64Offset < kEnd64Len)
        return Fail(damaged("повреждена запись zip64 о конце оглавления"));
      std::string rec = TRY(readBlock(*file_, end64Offset, kEnd64Len));
      if (sigAt(rec, 0) != kEnd64Sig)
        return Fail(damaged("повреждена запись zip64 о конце оглавления"));
      Fields r(std::string_view(rec).substr(4));
      r.u64();  // record size
      r.u16();  // version made by
      r.u16();  // version needed
      disk = r.u32();
      directoryDisk = r.u32();
      r.u64();  // entries on this disk
      count = r.u64();
      directorySize = r.u64();
      directoryOffset = r.u64();
      directoryLimit = end64Offset;
    }
  }

  if (disk != 0 || directoryDisk != 0) return Fail(damaged("многотомные архивы не поддерживаются"));
  if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset)
    return Fail(damaged("оглавление выходит за пределы файла"));
  if (count > directorySize / kCentralHeaderLen) return Fail(damaged("оглавление обрывается"));
  directoryOffset_ = directoryOffset;

  std::string dir = TRY(readBlock(*file_, directoryOffset, static_cast<size_t>(directorySize)));
  Fields f(dir);
  entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (f.u32() != kCentralHeaderSig || !f.ok())
      return Fail(damaged("повреждена запись оглавления"));
    Entry e;
    f.u16();  // version made by
    f.u16();  // version needed
    e.flags = f.u16();
    e.method = f.u16();
    f.u32();  // time and date
    e.crc32 = f.u32();
    e.compressedSize = f.u32();
    e.size = f.u32();
    size_t nameLen = f.u16(), extraLen = f.u16(), commentLen = f.u16();
    f.u16();  // disk
    f.u16();  // internal attributes
    f.u32();  // external attributes
    e.localHeaderOffset = f.u32();
    e.name = std::string(f.take(nameLen));
    std::string_view extra = f.take(extraLen);
    f.take(commentLen);
    if (!f.ok()) return Fail(damaged("оглавление обрывается"));
    TRY(applyZip64Extra(extra, e));
    if (e.localHeaderOffset > directoryOffset_)
      return Fail(damaged(fmt::format("элемент {} выходит за пределы архива", e.name)));
    entries_.push_back(std::move(e));
  }
  return {};
}

const Entry* Archive::find(std::string_view name) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.name == name; });
  return it == entries_.end() ? nullptr : &*it;
}

ErrorOr<Member> Archive::openMember(const Entry& entry) {
  if (entry.flags & 1) return Fail(damaged(fmt::format("элемент {} зашифрован", entry.name)));
  if (entry.method != kStored && entry.method != kDeflated)
    return Fail(
        damaged(fmt::format("элемент {} сжат неизвестным методом {}", entry.name, entry.method)));
  auto outside = [&] {
    return damaged(fmt::format("элемент {} выходит за пределы архива", entry.name));
  };
  if (entry.localHeaderOffset > directoryOffset_ ||
      directoryOffset_ - entry.localHeaderOffset < kLocalHeaderLen)
    return Fail(outside());
  std::string head = TRY(readBlock(*file_, entry.localHeaderOffset, kLocalHeaderLen));
  if (sigAt(head, 0) != kLocalHeaderSig)
    return Fail(damaged(fmt::format("повреждён заголовок элемента {}", entry.name)));
  Fields h(std::string_view(head).substr(26));
  uint64_t dataStart = entry.localHeaderOffset + kLocalHeaderLen + h.u16() + h.u16();
  if (dataStart > directoryOffset_ || entry.compressedSize > directoryOffset_ - dataStart)
    return Fail(outside());
  if (entry.method == kStored && entry.compressedSize != entry.size)
    return Fail(damaged(fmt::format("размеры элемента {} не сходятся", entry.name)));

  auto st = std::make_unique<Member::State>();
  st->file = file_;
  st->entry = entry;
  st->pos = dataStart;
  st->left = entry.compressedSize;
  if (entry.method == kDeflated) {
    // Raw deflate: zip members carry no zlib header.
    if (inflateInit2(&st->z, -MAX_WBITS) != Z_OK)
      return Fail(Error("не удалось начать распаковку"));
    st->inflating = true;
    st->input.resize(kInputChunk);
  }
  if (entry.size == 0 && entry.compressedSize == 0) st->ended = true;
  return Member(std::move(st));
}

ErrorOr<std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 16 + window bits: a gzip header and trailer, whose CRC-32 and length inflate checks.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Error("не удалось начать распаковку"));
  std::string out;
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(std::min(data.size(), kMaxStep));
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0 && data.size() <= kMaxStep;
  std::string why = z.msg ? z.msg : fmt::format("код zlib {}", rc);
  inflateEnd(&z);
  if (whole) return out;
  if (rc == Z_STREAM_END) return Fail(Error("данные после конца сжатого потока"));
  if (rc == Z_BUF_ERROR) return Fail(Error("сжатый поток обрывается"));
  return Fail(Error("сжатый поток повреждён: " + why));
}

}  // namespace trovane::zip
