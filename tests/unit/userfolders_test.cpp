// Runs refuse to start when a folder they write under is empty or relative (a session without a
// profile): nothing may land in the folder the program was started from.
#include "setup/userfolders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "fake_codex_installer.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "recording_reporter.h"
#include "setup/keystore.h"
#include "subprocess.h"
#include "tools/claudedesktop/claudedesktop.h"
#include "tools/table.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using testing::RecordingReporter;
using testing::TempDir;

// What Short() must return for each refusal. The full text is this, then ": " and the cause of the
// case, so rewording it changes both comparisons in the tests.
constexpr std::string_view kMessage =
    "не найдена папка профиля пользователя, настройки не изменены: запустите программу обычным "
    "способом из своей учётной записи Windows";

// The process's current folder for the life of a test.
class CurrentDir {
 public:
  // old_ is read in the initialiser list, before the body moves the process, so the destructor
  // knows where to return. The current folder belongs to the whole process, not to one thread.
  explicit CurrentDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Locals are destroyed in reverse order, so a CurrentDir declared after its TempDir leaves that
  // folder before the TempDir itself is destroyed.
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A tool that is always there and never open.
class Found : public Tool {
 public:
  explicit Found(std::string kind) : kind_(std::move(kind)) {}
  std::string Name() override { return kind_; }
  std::optional<Installation> Find() override {
    // The kind doubles as the end of the path: "cli" is reported at "/opt/cli". Nothing has to
    // exist there, since this only reports.
    return Installation{InstallKind(kind_), "/opt/" + kind_};
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override { return *Find(); }
  bool Running() override { return false; }
  CloseResult Close() override {
    return {.reopen = [] { return Status(); }};
  }
  Status Launch(const Installation&) override { return {}; }

 private:
  std::string kind_;
};

// Derives from ClaudeDesktopTool because the Claude Desktop folders under test are handed over
// through its Dirs().
class FoundDesktop : public ClaudeDesktopTool {
 public:
  explicit FoundDesktop(ClaudeDesktopDirs dirs) : dirs_(std::move(dirs)) {}
  CloseResult Close() override {
    return {.reopen = [] { return Status(); }};
  }
  // Hands back the folders exactly as the case gave them, relative ones included, so the run under
  // test has to notice.
  ClaudeDesktopDirs Dirs() override { return dirs_; }
  std::optional<Installation> Find() override {
    return Installation{InstallKind("claudedesktop"), "/opt/claude-desktop"};
  }
  ErrorOr<Installation> Install(const Context&, Reporter&) override { return *Find(); }
  Status Launch(const Installation&) override { return {}; }
  std::string Name() override { return "Claude Desktop"; }
  bool Running() override { return false; }

 private:
  ClaudeDesktopDirs dirs_;
};

// The error_code overload reports a failure instead of throwing, and && reads ec only after
// is_empty has set it. A folder that is gone therefore counts as not empty and fails the test.
bool emptyDir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_empty(dir, ec) && !ec;
}

TEST(UserFolders, EveryRunRefusesAFolderThatIsNotAFullPath) {
  TempDir started, home, state, appData;
  // Set before the first run, so anything written under a relative or empty path would land in
  // `started` and show up in the checks at the end.
  CurrentDir here(started.path());
  testing::FakeGateway gateway;
  auto targets = DefaultTargets();
  const std::string roaming = joinPath(appData.str(), "Claude");
  const std::string local3p = joinPath(appData.str(), "Claude-3p");

  struct Case {
    std::string home, state, roaming;
    std::string cause;
  };
  // Each case spoils one folder and leaves the other two as full paths, so the cause can name only
  // that one. A relative path is quoted in the cause; an empty one is called not set.
  std::vector<Case> cases = {
      {"", state.str(), roaming, "домашняя папка не задана"},
      {"home", state.str(), roaming, "домашняя папка задана не полным путём \"home\""},
      {home.str(), "", roaming, "папка данных программы не задана"},
      {home.str(), joinPath("AppData", "trovane-setup"), roaming,
       "папка данных программы задана не полным путём " +
           quote(joinPath("AppData", "trovane-setup"))},
      // Only Claude Desktop's runs write under its folders.
      {home.str(), state.str(), "Claude",
       "папка данных Claude Desktop задана не полным путём \"Claude\""},
  };
  for (const Case& c : cases) {
    Options opts{.Base = gateway.base(),
                 .Key = "tr_sk_testkey123",
                 .Home = c.home,
                 .StateDir = c.state,
                 // Every run checks its folders before it looks at its tool; Claude Desktop's
                 // folders come from its tool.
                 .Tool = std::make_shared<FoundDesktop>(
                     ClaudeDesktopDirs{.Roaming = c.roaming, .Local3p = local3p}),
                 .CLI = std::make_shared<Found>("cli")};
    // An ASSERT inside a lambda returns from the lambda alone: a run that was not refused is
    // recorded without reading the missing error, and the remaining runs are still checked. The
    // empty reporter shows that the refusal came before the first reported step.
    auto refused = [&](std::string_view what, const std::optional<Error>& err,
                       const RecordingReporter& reporter) {
      ASSERT_TRUE(err) << what << " ran with " << c.cause;
      EXPECT_EQ(Short(*err), kMessage) << what;
      EXPECT_EQ(err->text(), std::string(kMessage) + ": " + c.cause) << what;
      EXPECT_TRUE(reporter.lines().empty()) << what;
    };
    // True just for the last case, whose roaming folder is "Claude" instead of the full path.
    bool desktopOnly = c.roaming != roaming;
    for (const Target& row : targets->rows) {
      // With a full home and state folder the other rows have no reason to refuse, so they are
      // left out of this case.
      if (desktopOnly && row.id != "claudedesktop") continue;
      RecordingReporter configuring, restoring;
      refused(row.id + " configure", row.configure(Context(), configuring, opts).err, configuring);
      refused(row.id + " restore", row.restore(restoring, opts).err, restoring);
    }
    if (desktopOnly) continue;
    for (bool toGateway : {true, false}) {
      RecordingReporter reporter;
      refused("switch", targets->switchCodex(Context(), reporter, opts, toGateway).err, reporter);
    }
    RecordingReporter resetting;
    Status reset = targets->resetCodex(Context(), resetting, opts);
    // A Status that holds is a success, so it becomes an empty optional, which refused() reports
    // as a run that went ahead.
    refused("reset", reset ? std::nullopt : std::optional(reset.error()), resetting);
  }
  // The folders and the gateway are shared by the cases, so one stray file or request from any run
  // fails here.
  EXPECT_TRUE(emptyDir(started.path()));
  EXPECT_TRUE(emptyDir(home.path()));
  EXPECT_TRUE(emptyDir(state.path()));
  EXPECT_TRUE(emptyDir(appData.path()));
  EXPECT_TRUE(gateway.requests().empty());
}

TEST(UserFolders, TheKeyIsNeverSavedUnderTheCurrentFolder) {
  TempDir started;
  CurrentDir here(started.path());
  // The empty folder and a relative one: a file name joined to either would resolve against the
  // current folder.
  for (std::string dir : {std::string(), std::string("trovane-setup")}) {
    Status saved = SaveKey(dir, "tr_sk_testkey123");
    ASSERT_FALSE(saved) << dir;
    EXPECT_EQ(Short(saved.error()), kMessage);
  }
  EXPECT_TRUE(emptyDir(started.path()));
}

}  // namespace
}  // namespace trovane
