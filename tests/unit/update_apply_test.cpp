// Applying an update with real files: the native build and the Windows build under Wine run the
// same cases, so the renames, the copy and the start are those of the platform.
#include "app/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "child.h"
#include "http_server.h"
#include "os/env.h"
#include "os/files.h"
#include "os/process.h"
#include "scoped_env.h"
#include "setup/update.h"
#include "subprocess.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool exists(const std::string& path) {
  return fs::exists(pathFromUTF8(path));
}

// The manifest that `bytes` were downloaded for.
UpdateManifest manifestOf(std::string_view bytes) {
  return UpdateManifest{.Version = "0.1.11",
                        .SHA256 = sha256Hex(bytes).value_or(""),
                        .Size = static_cast<int64_t>(bytes.size())};
}

class ApplyUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirAll(app_, 0755));
    ASSERT_TRUE(writeFile(self_, "old executable"));
    ASSERT_TRUE(writeFile(downloaded_, "new executable"));
  }
  StartUpdated recorder(Status result = {}) {
    return [this, result](const std::string& program) -> Status {
      started_.push_back(program);
      return result;
    };
  }
  Status apply(const StartUpdated& start) {
    return applyUpdateTo(self_, downloaded_, manifest_, start);
  }

  TempDir tmp_;
  std::string app_ = joinPath(tmp_.str(), "Программы");
  std::string self_ = joinPath(app_, "trovane-setup.exe");
  std::string downloaded_ = joinPath(tmp_.str(), "trovane-setup-0.1.11.exe");
  UpdateManifest manifest_ = manifestOf("new executable");
  std::vector<std::string> started_;
};

TEST_F(ApplyUpdate, MovesTheOldAsideAndStartsTheNewInItsPlace) {
  ASSERT_TRUE(writeFile(self_ + ".old", "from the update before"));
  ASSERT_TRUE(apply(recorder()));
  EXPECT_EQ(readFile(self_).value_or(""), "new executable");
  EXPECT_EQ(readFile(self_ + ".old").value_or(""), "old executable");
  EXPECT_EQ(started_, std::vector<std::string>{self_});
#ifndef _WIN32
  EXPECT_NE(fs::status(pathFromUTF8(self_)).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

// The download may have waited for days: one that changed since is refused before anything moves.
TEST_F(ApplyUpdate, DownloadChangedSinceItWasCheckedMovesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: the file is gone
  } cases[] = {
      {"one byte more", "new executable!"},
      {"same size, other bytes", "new executablE"},
      {"cut short", "new"},
      {"deleted", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.bytes)
      ASSERT_TRUE(writeFile(downloaded_, *c.bytes));
    else
      ASSERT_TRUE(removeFile(downloaded_));
    Status st = apply(recorder());
    EXPECT_EQ(st ? "applied" : st.error().text(),
              "скачанный файл обновления изменился после проверки; программа скачает его заново "
              "при следующем запуске")
        << c.name;
    EXPECT_EQ(readFile(self_).value_or(""), "old executable") << c.name;
    EXPECT_FALSE(exists(self_ + ".old")) << c.name;
    EXPECT_EQ(started_, std::vector<std::string>{}) << c.name;
  }
}

// A new program that does not start (an antivirus may stop it) gives way to the old one again.
TEST_F(ApplyUpdate, NewProgramThatDoesNotStartPutsTheOldBack) {
  Status st = apply(recorder(Fail(Error("доступ запрещён"))));
  EXPECT_EQ(st ? "applied" : st.error().text(),
            "новая версия не запустилась (её мог остановить антивирус), прежняя версия возвращена "
            "на место: доступ запрещён");
  EXPECT_EQ(started_, std::vector<std::string>{self_});
  EXPECT_EQ(readFile(self_).value_or(""), "old executable");
  EXPECT_FALSE(exists(self_ + ".old"));

  // A real failed start: the download is no program the system can run.
  std::string junk = "no program of this system";
  ASSERT_TRUE(writeFile(downloaded_, junk));
  st = applyUpdateTo(self_, downloaded_, manifestOf(junk));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "новая версия не запустилась (её мог остановить антивирус), прежняя версия возвращена на "
      "место: "))
      << st.error().text();
  EXPECT_EQ(readFile(self_).value_or(""), "old executable");
  EXPECT_FALSE(exists(self_ + ".old"));

  // When even that fails, the message says where the old program is.
  ASSERT_TRUE(writeFile(downloaded_, "new executable"));
  st = apply([this](const std::string&) -> Status {
    // Something took the program's place meanwhile.
    EXPECT_TRUE(removeFile(self_));
    EXPECT_TRUE(makeDirAll(joinPath(self_, "busy"), 0755));
    return Fail(Error("доступ запрещён"));
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "новая версия не запустилась, и вернуть прежнюю не удалось; переименуйте файл «" + self_ +
      ".old» в «trovane-setup.exe»: "))
      << st.error().text();
  EXPECT_EQ(readFile(self_ + ".old").value_or(""), "old executable");
}

TEST_F(ApplyUpdate, UnknownOrImmovableSelfStartsTheDownloadWhereItLies) {
  ASSERT_TRUE(applyUpdateTo("", downloaded_, manifest_, recorder()));
  ASSERT_TRUE(applyUpdateTo(joinPath(app_, "missing.exe"), downloaded_, manifest_, recorder()));
  EXPECT_EQ(started_, (std::vector<std::string>{downloaded_, downloaded_}));
  EXPECT_EQ(readFile(self_).value_or(""), "old executable");

  auto failing = [](const std::string&) -> Status { return Fail(Error("не запустилось")); };
  EXPECT_EQ(applyUpdateTo("", downloaded_, manifest_, failing).error().text(), "не запустилось");
}

TEST(UpdateCopy, RefusesAnExistingTarget) {
  TempDir tmp;
  std::string from = joinPath(tmp.str(), "a"), to = joinPath(tmp.str(), "b");
  std::string big(3 * 256 * 1024 + 17, 'z');
  ASSERT_TRUE(writeFile(from, big));
  ASSERT_TRUE(copyFile(from, to));
  EXPECT_EQ(readFile(to).value_or(""), big);
  Status again = copyFile(from, to);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist()));
}

// The whole way with real programs: a running copy of the built program is replaced by a
// downloaded one (the test child), which is started in its place with "--updated"; the next
// start's clean-up then removes the old file and the download.
TEST(ApplyUpdateProgram, NewExecutableStartsWithUpdated) {
  fs::path tests = pathFromUTF8(selfPath());
  fs::path program =
      tests.parent_path().parent_path() / ("trovane-setup" + tests.extension().string());
  ASSERT_TRUE(fs::exists(program)) << pathToUTF8(program);

  TempDir tmp;
  std::string app = joinPath(tmp.str(), "Программа"), dir = joinPath(tmp.str(), "update");
  ASSERT_TRUE(makeDirAll(app, 0755));
  ASSERT_TRUE(makeDirAll(dir, 0700));
  std::string self = joinPath(app, baseName(pathToUTF8(program)));
  std::string downloaded = joinPath(dir, "trovane-setup-0.1.11.exe");
  ASSERT_TRUE(copyFile(pathToUTF8(program), self));
  ASSERT_TRUE(copyFile(testing::testChildPath(), downloaded));

  // The old program runs while it is replaced: a console run that waits for a gateway which
  // never answers. Its own start-up clean-up looks at a folder of the test's.
  testing::HttpServer gateway;
  gateway.on("*", "*", [&gateway](const auto&, auto&) { gateway.pause(std::chrono::minutes(2)); });
  auto running = Process::start(
      Context(), Command{.program = self,
                         .args = {"--cli", "--api", gateway.url(""), "--key", "tr_sk_abcdEFGH1234"},
                         .env = {{"LOCALAPPDATA", joinPath(tmp.str(), "local")}}});
  ASSERT_TRUE(running) << running.error().text();
  for (int i = 0; i < 600 && gateway.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(gateway.requests().empty()) << "the old program did not start";

  std::string marker = joinPath(tmp.str(), "marker");
  testing::ScopedEnv env("TROVANE_TEST_MARKER", marker);
  ASSERT_TRUE(applyUpdateTo(self, downloaded, manifestOf(readFile(downloaded).value_or(""))));
  std::string got;
  for (int i = 0; i < 300 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = readFile(marker).value_or("");
  }
  EXPECT_EQ(got, "--updated\n" + self);
  EXPECT_EQ(readFile(self + ".old").value_or(""), readFile(pathToUTF8(program)).value_or("?"));

  // The old process ends; the new one's clean-up removes what the update left.
  running = Fail(Error("ended"));
  cleanUpdateFiles(std::stop_token(), self, dir, "0.1.11");
  EXPECT_FALSE(exists(self + ".old"));
  EXPECT_FALSE(exists(downloaded));
  EXPECT_TRUE(exists(self));
}

}  // namespace
}  // namespace trovane
