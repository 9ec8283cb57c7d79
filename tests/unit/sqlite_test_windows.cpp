// SQLite on Windows comes from the system's winsqlite3.dll only. Where Windows has none, every
// use says so in a message the user can act on. Under Wine both cases run: wine.unit with the
// tests' winsqlite3.dll in system32, wine.sqlite-missing without it.
#include <gtest/gtest.h>

#include "os/env.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "os/win32.h"
#include "setup/installers.h"
#include "subprocess.h"

namespace trovane {
namespace {

TEST(WindowsSQLite, SystemLibraryOrAClearMessage) {
  testing::TempDir dir;
  std::string path = joinPath(dir.str(), "state_5.sqlite");
  // A library of that name beside the program must never be taken instead of the system's.
  ASSERT_TRUE(writeFile(joinPath(dirName(selfPath()), "winsqlite3.dll"), "not a library"));
  auto created = sqlite::Database::create(path);
  (void)removeFile(joinPath(dirName(selfPath()), "winsqlite3.dll"));  // best effort clean-up
  if (isFile(joinPath(win::systemFolder(), "winsqlite3.dll"))) {
    ASSERT_TRUE(created.has_value()) << created.error().text();
    ASSERT_TRUE(created->exec("CREATE TABLE t (x TEXT)"));
    return;
  }
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(Short(created.error()),
            "в Windows не нашлась системная библиотека SQLite (winsqlite3.dll), без неё чаты Codex "
            "не перенести; обновите Windows и попробуйте ещё раз");
  // Not found at all: the planted file beside the program was not even tried.
  ASSERT_TRUE(created.error().cause().has_value());
  EXPECT_EQ(created.error().cause()->code(), static_cast<long>(ERROR_MOD_NOT_FOUND))
      << created.error().text();
  auto opened = sqlite::Database::open(path, std::chrono::milliseconds(5000));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(Short(opened.error()), Short(created.error()));
}

}  // namespace
}  // namespace trovane
