// Windows holds a running program's file: replacing it fails, and the old one must survive.
#include <windows.h>

#include <gtest/gtest.h>

#include "os/files.h"
#include "os/win32.h"
#include "setup/download.h"
#include "subprocess.h"
#include "zipwriter.h"

namespace trovane {
namespace {

TEST(ExtractWindows, TargetInUse) {
  testing::TempDir dir;
  std::string archive = joinPath(dir.str(), "cli.zip");
  std::string dest = joinPath(dir.str(), "opencode.exe");
  ASSERT_TRUE(writeFile(archive, testing::makeZip({{"opencode.exe", "new", true}}).bytes));
  ASSERT_TRUE(writeFile(dest, "old"));

  // Open the way a loader holds an image: others may read, nobody may delete or rename.
  HANDLE held = CreateFileW(win::toWide(dest).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto st = ExtractFile(archive, "opencode.exe", dest);
  CloseHandle(held);

  ASSERT_FALSE(st);
  EXPECT_EQ(readFile(dest).value(), "old");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 2u) << "only the archive and the old target";
}

}  // namespace
}  // namespace trovane
