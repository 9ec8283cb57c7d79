// Unpacking one file from a zip archive: exact names, damaged archives, and a target that is
// either the old file or the complete new one.
#include <gtest/gtest.h>

#include <filesystem>

#include "os/files.h"
#include "setup/download.h"
#include "subprocess.h"
#include "zipwriter.h"

namespace trovane {
namespace {

using testing::makeZip;
using testing::TempDir;

class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    auto img = makeZip({
        {"bin/opencode.exe", "nested", true},
        {"opencode.exe", exe_, true},
        {"opencode.exe.sig", "signature", false},
    });
    EXPECT_TRUE(writeFile(archive_, img.bytes));
    crc_ = img.directoryOffset + 46 + 16 + 16;  // the second record's CRC
    bytes_ = img.bytes;
  }

  // Names in `folder` other than the target: what a failed extraction may not leave behind.
  std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(pathFromUTF8(folder)))
      if (e.path().filename() != "opencode.exe") out.push_back(pathToUTF8(e.path().filename()));
    return out;
  }

  TempDir dir_;
  std::string exe_ = std::string(400'000, 'x') + "end";
  std::string archive_ = joinPath(dir_.str(), "cli.zip");
  std::string bytes_;
  uint64_t crc_ = 0;
};

TEST_F(ExtractTest, UnpacksTheExactEntryIntoNewFolders) {
  std::string dest = joinPath(joinPath(joinPath(dir_.str(), "home"), ".opencode"), "bin");
  dest = joinPath(dest, "opencode.exe");
  auto st = ExtractFile(archive_, "opencode.exe", dest);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(readFile(dest).value() == exe_);
  EXPECT_TRUE(leftovers(dirName(dest)).empty());

  // Over an existing file.
  ASSERT_TRUE(writeFile(dest, "old"));
  ASSERT_TRUE(ExtractFile(archive_, "opencode.exe", dest));
  EXPECT_TRUE(readFile(dest).value() == exe_);
}

TEST_F(ExtractTest, FailuresLeaveTheOldTargetAlone) {
  std::string folder = joinPath(dir_.str(), "bin");
  std::string dest = joinPath(folder, "opencode.exe");
  std::string badCRC = bytes_;
  testing::put32(badCRC, crc_, 0xDEADBEEF);
  struct Case {
    const char* what;
    std::string archive;  // bytes
    std::string entry;
    std::string want;  // the error's text starts with it
  } cases[] = {
      {"missing entry", bytes_, "OpenCode.exe", "в архиве нет файла OpenCode.exe"},
      {"not an archive", "<html>", "opencode.exe", "архив повреждён: "},
      {"bad CRC", badCRC, "opencode.exe", "не совпала контрольная сумма элемента opencode.exe"},
  };
  ASSERT_TRUE(makeDirAll(folder, 0755));
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(dest, "old"));
    ASSERT_TRUE(writeFile(archive_, c.archive));
    auto st = ExtractFile(archive_, c.entry, dest);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.what << ": " << st.error().text();
    EXPECT_EQ(readFile(dest).value(), "old") << c.what;
    EXPECT_TRUE(leftovers(folder).empty()) << c.what;
  }
}

// The rename over the target fails (here the target is a folder with a file in it; on Windows
// also a running program): the target stays, the temporary file goes.
TEST_F(ExtractTest, TargetThatCannotBeReplaced) {
  std::string folder = joinPath(dir_.str(), "bin");
  std::string dest = joinPath(folder, "opencode.exe");
  ASSERT_TRUE(makeDirAll(dest, 0755));
  ASSERT_TRUE(writeFile(joinPath(dest, "keep"), "kept"));
  auto st = ExtractFile(archive_, "opencode.exe", dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(readFile(joinPath(dest, "keep")).value(), "kept");
  EXPECT_TRUE(leftovers(folder).empty());
}

}  // namespace
}  // namespace trovane
