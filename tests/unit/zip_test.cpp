/*
 * Checks the zip reader and zip::gunzip against archives built in memory, first whole and then
 * damaged in one chosen place. makeZip returns the bytes together with the offsets of the
 * directory, the end record and the member data, and the tests patch fields relative to those
 * offsets. The fixture writes the bytes to a file, and readAll opens it and drains the members,
 * turning a failure at any stage into one error value. A damaged input has to give that error,
 * often with a given phrase in its text, or else the original contents.
 */
#include "os/zipfile.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "os/files.h"
#include "subprocess.h"
#include "zipwriter.h"

namespace trovane {
namespace {

using testing::makeZip;
using testing::put16;
using testing::put32;
using testing::TempDir;
using testing::ZipImage;
using testing::ZipMember;

// The fixed seed gives the same bytes on every run, so a failure can be repeated; different seeds
// keep members from sharing contents.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "opencode.exe трижды повторённая строка; ";
  // The cut may split a two-byte Cyrillic letter. That does no harm, as the tests compare bytes
  // and never decode the text.
  s.resize(n);
  return s;
}

std::vector<ZipMember> sampleMembers() {
  return {
      {"bin/opencode.exe", noise(300'000, 1), true},  // incompressible, several input chunks
      {"README.md", text(1'000'000), true},           // compresses well, many output steps
      {"stored.bin", noise(70'000, 2), false},
      {"empty", "", true},
  };
}

// Reads every member in `step`-byte pieces.
ErrorOr<std::vector<std::string>> readAll(const std::string& path, size_t step) {
  // TRY hands an error straight to the caller, so a test sees one failed result whether opening,
  // finding the member's data or reading it went wrong.
  auto archive = TRY(zip::openFile(path));
  std::vector<std::string> out;
  for (const auto& e : archive.entries()) {
    auto member = TRY(archive.openMember(e));
    std::string data, buf(step, '\0');
    for (;;) {
      // Reading goes on until 0 marks the end, so that an error which can only show after the last
      // byte, such as a wrong checksum, is met too.
      size_t n = TRY(member.read(buf));
      if (n == 0) break;
      // Only the first n bytes are new; after a short read the rest of buf still holds the
      // previous piece.
      data.append(buf, 0, n);
    }
    out.push_back(std::move(data));
  }
  return out;
}

class ZipTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes) {
    // The name is the same for every call, so a test must be done with one archive before it
    // writes the next.
    std::string p = joinPath(dir_.str(), "a.zip");
    // A new file each time: truncating one in place makes some file systems flush it to disk.
    removeFile(p).ignoreError();  // none there the first time
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(writeFile(p, bytes));
    return p;
  }
  TempDir dir_;
};

TEST_F(ZipTest, ReadsStoredAndDeflatedMembers) {
  // The 65535-byte comment is the longest its 16-bit length field allows. It puts the end record
  // as far from the end of the file as it can be, so the reader has to search back over the whole
  // comment.
  struct Case {
    const char* what;
    testing::ZipOptions options;
  } cases[] = {
      {"classic", {}},
      {"zip64", {.zip64 = true}},
      {"comment", {.comment = std::string(65535, 'c')}},
  };
  auto members = sampleMembers();
  for (const auto& c : cases) {
    auto path = write(makeZip(members, c.options).bytes);
    // The small step splits members over many calls. The large one, 262,144 bytes, takes the
    // 70,000-byte member in one buffer but still needs at least two reads for the 300,000-byte
    // one.
    for (size_t step : {size_t{1000}, size_t{256 * 1024}}) {
      auto got = readAll(path, step);
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      ASSERT_EQ(got->size(), members.size()) << c.what;
      for (size_t i = 0; i < members.size(); ++i)
        EXPECT_TRUE((*got)[i] == members[i].data) << c.what << " " << members[i].name;
    }
    auto archive = zip::openFile(path);
    ASSERT_TRUE(archive);
    ASSERT_NE(archive->find("bin/opencode.exe"), nullptr) << c.what;
    EXPECT_EQ(archive->find("bin/opencode.exe")->size, 300'000u);
    EXPECT_EQ(archive->find("opencode.exe"), nullptr) << "names match exactly";
  }
}

TEST_F(ZipTest, DamagedArchivesAreErrors) {
  ZipImage good = makeZip({{"a.txt", text(5000), true}, {"b.bin", noise(3000, 3), false}});
  const uint64_t dir = good.directoryOffset, end = good.endOffset;
  // A directory record is 46 fixed bytes followed by the name, here the 5 of "a.txt". The sum
  // holds only while the first record has no extra field or comment.
  const uint64_t second = dir + 46 + 5;  // the second directory record
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* want;  // part of the error text
  } cases[] = {
      {"empty file", [](std::string& b) { b.clear(); }, "не найден конец оглавления"},
      {"end record cut off", [&](std::string& b) { b.resize(end + 10); },
       "не найден конец оглавления"},
      {"directory cut short", [&](std::string& b) { b.erase(second, 20); },
       "оглавление выходит за пределы файла"},
      {"more entries than records",
       [&](std::string& b) {
         // The end record counts entries twice, for this disk and in total. Both are set to 3 so
         // that they agree with each other, while the directory holds 2 records.
         put16(b, end + 8, 3);
         put16(b, end + 10, 3);
       },
       "оглавление обрывается"},
      {"directory offset past the end", [&](std::string& b) { put32(b, end + 16, 0x7FFFFFF0); },
       "оглавление выходит за пределы файла"},
      {"directory size past the end", [&](std::string& b) { put32(b, end + 12, 0x7FFFFFF0); },
       "оглавление выходит за пределы файла"},
      {"name longer than the directory", [&](std::string& b) { put16(b, second + 28, 0xFFFF); },
       "оглавление обрывается"},
      {"extra field longer than declared",
       [&](std::string& b) {
         put16(b, second + 30, 4);  // the 4 bytes are the start of the end record
         // Two records of 51 bytes make 102, and the four added bytes make 106. Without the larger
         // size the extra field would lie outside the declared directory, and a different check
         // would answer.
         put16(b, end + 12, static_cast<uint16_t>(end + 4 - dir));
         // The insertion moves the end record to end + 4, so its size field had to be patched
         // before this. The new bytes are the header of an extra field: id 0, then the length that
         // the next line sets to 0xFFFF, though the field has no room left.
         b.insert(end, 4, '\0');
         put16(b, end + 2, 0xFFFF);
       },
       "дополнительное поле"},
      {"member offset past the directory",
       [&](std::string& b) { put32(b, second + 42, 0x7FFFFFF0); }, "выходит за пределы архива"},
      {"multi-disk archive", [&](std::string& b) { put16(b, end + 4, 1); }, "многотомные"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up and the offsets taken from the
    // good image stay right.
    std::string bytes = good.bytes;
    c.damage(bytes);
    auto got = readAll(write(bytes), 4096);
    ASSERT_FALSE(got) << c.what;
    // The phrase is checked as well as the failure, since an archive rejected for another reason
    // would leave the intended check untested.
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.what << ": " << got.error().text();
  }
}

TEST_F(ZipTest, DamagedMembersAreErrors) {
  // The length lies between the false sizes 100 and 30,000 that two cases below declare, one too
  // small and one too large.
  std::string data = text(20'000);
  struct Case {
    const char* what;
    bool deflate;
    std::function<void(std::string&, const ZipImage&)> damage;
    const char* want;
  } cases[] = {
      {"bad CRC", true,
       [](std::string& b, const ZipImage& z) { put32(b, z.directoryOffset + 16, 0x12345678); },
       "не совпала контрольная сумма элемента a"},
      {"bad CRC, stored", false,
       [](std::string& b, const ZipImage& z) { b[z.dataOffsets[0] + 100] ^= 1; },
       "не совпала контрольная сумма элемента a"},
      {"garbage deflate data", true,
       [](std::string& b, const ZipImage& z) {
         // The low three bits of the first 0xFF read as a final block of type 3, which deflate
         // reserves, so decoding fails at once. Eight bytes replace eight, which keeps later
         // offsets valid.
         b.replace(z.dataOffsets[0], 8, "\xff\xff\xff\xff\xff\xff\xff\xff");
       },
       "элемент a повреждён"},
      {"compressed size past the directory", true,
       [](std::string& b, const ZipImage& z) { put32(b, z.directoryOffset + 20, 0x7FFFFFF0); },
       "выходит за пределы архива"},
      {"deflate stream cut short", true,
       [](std::string& b, const ZipImage& z) {
         // With a single member, its data runs right up to the directory, so the difference is the
         // compressed size. Declaring half of it ends the input in the middle of the stream.
         uint64_t csize = z.directoryOffset - z.dataOffsets[0];
         put32(b, z.directoryOffset + 20, static_cast<uint32_t>(csize / 2));
       },
       "элемент a обрывается"},
      {"larger than declared", true,
       [](std::string& b, const ZipImage& z) { put32(b, z.directoryOffset + 24, 100); },
       "больше, чем указано"},
      {"smaller than declared", true,
       [](std::string& b, const ZipImage& z) { put32(b, z.directoryOffset + 24, 30'000); },
       "меньше, чем указано"},
      {"local header signature", true, [](std::string& b, const ZipImage&) { b[0] = 'X'; },
       "повреждён заголовок элемента a"},
      {"unknown method", true,
       [](std::string& b, const ZipImage& z) { put16(b, z.directoryOffset + 10, 12); },
       "неизвестным методом 12"},
      {"encrypted", true,
       [](std::string& b, const ZipImage& z) { put16(b, z.directoryOffset + 8, 1); }, "зашифрован"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because storing or deflating the data changes where the directory
    // starts.
    ZipImage img = makeZip({{"a", data, c.deflate}});
    c.damage(img.bytes, img);
    auto got = readAll(write(img.bytes), 1000);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos)
        << c.what << ": " << got.error().text();
  }
}

TEST_F(ZipTest, Zip64RecordsAreChecked) {
  ZipImage img = makeZip({{"a", "data", true}}, {.zip64 = true});
  // The zip64 locator is 20 bytes long and stands directly before the classic end record. The
  // offset of the zip64 end record is at byte 8 in it.
  uint64_t locator = img.endOffset - 20;
  std::string bytes = img.bytes;
  put32(bytes, locator + 8, 0x7FFFFFF0);  // zip64 end record past the end
  auto got = readAll(write(bytes), 64);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("zip64"), std::string::npos) << got.error().text();

  bytes = img.bytes;
  put16(bytes, img.directoryOffset + 30, 0);  // sizes say "see zip64", but no extra field
  got = readAll(write(bytes), 64);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("zip64"), std::string::npos) << got.error().text();
}

// Whatever single byte is damaged, reading either fails or yields exactly the original data;
// under the sanitizers this also proves that no read leaves its buffer.
TEST_F(ZipTest, NoDamagedByteGoesUnnoticed) {
  // The members are small because the loop below writes and reads a whole archive for each byte of
  // the image.
  std::vector<ZipMember> members = {{"d", text(600), true}, {"s", noise(200, 4), false}};
  for (bool zip64 : {false, true}) {
    ZipImage img = makeZip(members, {.zip64 = zip64});
    for (size_t i = 0; i < img.bytes.size(); ++i) {
      std::string bytes = img.bytes;
      // XOR with a nonzero value changes the byte whatever it was, so no round tests an undamaged
      // archive.
      bytes[i] ^= '\xA5';
      auto got = readAll(write(bytes), 97);
      if (!got) continue;
      // A lost member must not pass as success, and the indexing below relies on equal counts.
      ASSERT_EQ(got->size(), members.size()) << "byte " << i;
      for (size_t m = 0; m < members.size(); ++m)
        ASSERT_TRUE((*got)[m] == members[m].data) << "byte " << i << " zip64 " << zip64;
    }
    if (zip64) continue;  // a cut end loses the same records either way
    // Every proper prefix must fail, down to the empty file, because the end record comes last and
    // any cut removes part of it.
    for (size_t len = 0; len < img.bytes.size(); ++len)
      ASSERT_FALSE(readAll(write(img.bytes.substr(0, len)), 97)) << "cut at " << len;
  }
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The single deflate call below must finish the stream, so the buffer has to hold the worst
  // case. The bound depends on the settings, hence it is asked for after deflateInit2.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The program's built-in page is stored compressed: every damaged byte, cut or trailing byte is
// an error or (for a byte of the header nobody reads) the same text.
TEST(Gunzip, GivesBackTheTextOrAnError) {
  std::string original = text(20'000);
  std::string packed = gzip(original);
  // Shows that the text really compresses, and keeps the loop below under 2,000 rounds.
  ASSERT_LT(packed.size(), original.size() / 10);
  auto got = zip::gunzip(packed);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == original);

  EXPECT_NE(zip::gunzip(packed + "x").error().text().find("после конца"), std::string::npos);
  EXPECT_NE(zip::gunzip(packed.substr(0, packed.size() / 2)).error().text().find("обрывается"),
            std::string::npos);
  // Empty input is an error, not an empty text.
  EXPECT_FALSE(zip::gunzip(""));
  for (size_t i = 0; i < packed.size(); ++i) {
    std::string bytes = packed;
    bytes[i] ^= '\x5A';
    auto damaged = zip::gunzip(bytes);
    if (damaged) {
      ASSERT_TRUE(*damaged == original) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace trovane
