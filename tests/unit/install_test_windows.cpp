// The Windows OpenCode installer and its shared services, run under Wine. Registry entries are
// made by the tests themselves, under a scratch key or, where the real place matters, in the
// throwaway prefix's own keys (removed again afterwards).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "child.h"
#include "os/env.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/tempdir.h"
#include "os/win32.h"
#include "scoped_env.h"
#include "setup/install_windows.h"
#include "setup/installers.h"
#include "tools/opencode/install_opencode_windows.h"
#include "user_path_guard.h"
#include "zipwriter.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Appends a random decimal number, for example "run-" becomes "run-123456", so that keys and
// processes of separate runs do not collide.
std::string randomName(std::string_view prefix) {
  return fmt::format("{}{}", prefix, std::random_device()());
}

// Creates a placeholder that starts with the two letters of a Windows executable but cannot run,
// which is enough for lookups. The path comes back as UTF-8, ready to compare with what a lookup
// returns.
std::string touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "MZ";
  return pathToUTF8(path);
}

// A registry key that is deleted with everything under it when the test ends.
class KeyTree {
 public:
  // Nothing is created here; the key appears with the first entry() or createKey call. The
  // destructor therefore also has to cope with a key that was never made.
  KeyTree(HKEY root, std::string path) : root_(root), path_(std::move(path)) {}
  // Clean-up after the test: a leftover key fails no test.
  ~KeyTree() { win::deleteKeyTree(root_, path_).ignoreError(); }
  // A copy would delete the tree when it went out of scope, while the original was still in use.
  KeyTree(const KeyTree&) = delete;
  KeyTree& operator=(const KeyTree&) = delete;
  const std::string& path() const { return path_; }

  // An uninstall entry named `name` under this key.
  void entry(const std::string& name,
             std::initializer_list<std::pair<std::string, std::string>> values) {
    // A failed ASSERT here returns from entry() only; the test is marked as failed, but its body
    // carries on.
    auto key = win::createKey(root_, path_ + "\\" + name, KEY_SET_VALUE);
    ASSERT_TRUE(key) << key.error().text();
    for (const auto& [value, text] : values)
      ASSERT_TRUE(win::writeString(key->get(), value, text, REG_SZ));
  }

 private:
  HKEY root_;
  std::string path_;
};

class WindowsInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Cyrillic part of the folder name puts non-ASCII text into every path built by dir(), so
    // a wrong conversion between UTF-8 and wide strings shows up.
    auto made = TempFolder::create("trovane-тест-");
    ASSERT_TRUE(made) << made.error().text();
    temp_.emplace(std::move(*made));
    scratch_ = "Software\\trovane-tests\\" + randomName("run-");
  }
  void TearDown() override {
    win::deleteKeyTree(HKEY_CURRENT_USER, scratch_).ignoreError();  // clean-up only
  }

  // Only builds the path; a test that needs the folder has to create it, and several rely on it
  // being absent.
  fs::path dir(std::string_view name) const { return temp_->path() / pathFromUTF8(name); }

  std::optional<TempFolder> temp_;
  std::string scratch_;  // under HKEY_CURRENT_USER
};

TEST(DesktopCandidates, IconFirstThenTheInstallFolder) {
  // The three file names tried inside an install folder, in this order.
  const std::vector<std::string> inFolder = {"C:\\Apps\\OpenCode\\OpenCode.exe",
                                             "C:\\Apps\\OpenCode\\opencode.exe",
                                             "C:\\Apps\\OpenCode\\opencode-desktop.exe"};
  // Only a trailing icon index is cut off: "C:\A\OpenCode.exe,0" loses ",0", while the comma in
  // "C:\A,B\OpenCode.EXE" stays. An icon that is not an .exe, or that names an uninstaller, adds
  // no candidate, which leaves the files of the install folder. Quotes and a trailing backslash
  // make no difference.
  struct Case {
    std::string location, icon;
    std::vector<std::string> want;
  } cases[] = {
      {"", "C:\\A\\OpenCode.exe,0", {"C:\\A\\OpenCode.exe"}},
      {"", "\"C:\\A\\OpenCode.exe\",0", {"C:\\A\\OpenCode.exe"}},
      {"", "\"C:\\A\\OpenCode.exe\"", {"C:\\A\\OpenCode.exe"}},
      {"", "C:\\A,B\\OpenCode.EXE", {"C:\\A,B\\OpenCode.EXE"}},  // comma in a folder name
      {"", "C:\\A\\app.ico", {}},
      {"C:\\Apps\\OpenCode", "C:\\Apps\\OpenCode\\Uninstall OpenCode.exe,0", inFolder},
      {"\"C:\\Apps\\OpenCode\"", "\"C:\\Apps\\OpenCode\\UNINSTALL.EXE\"", inFolder},
      {"C:\\Apps\\OpenCode\\", "", inFolder},
      {"\"\"", "", {}},  // never the current folder
      {"", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktopCandidates(c.location, c.icon), c.want) << c.location << " | " << c.icon;

  // One candidate from the icon plus three from the folder make four, with the icon's file in
  // front.
  auto both = desktopCandidates("C:\\Apps\\OpenCode", "D:\\X\\OpenCode.exe,0");
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(both[0], "D:\\X\\OpenCode.exe");
}

TEST_F(WindowsInstallerTest, FindDesktopWalksEntriesHivesAndFolders) {
  // Both roots lie under the current user's scratch key. What separates them is their place in the
  // list, so the order can be tested without write access to the machine hive.
  KeyTree user(HKEY_CURRENT_USER, scratch_ + "\\user");
  KeyTree machine(HKEY_CURRENT_USER, scratch_ + "\\machine");
  std::vector<UninstallRoot> roots = {{HKEY_CURRENT_USER, user.path()},
                                      {HKEY_CURRENT_USER, machine.path()}};
  std::string localAppData = pathToUTF8(dir("local"));

  EXPECT_EQ(findDesktopIn(roots, localAppData), std::nullopt);
  // With no uninstall entries at all, a known folder under the local application data is the last
  // resort.
  std::string fallback =
      touch(dir("local") / "Programs" / "@opencode-aidesktop" / "opencode-desktop.exe");
  EXPECT_EQ(findDesktopIn(roots, localAppData), fallback);

  // Entries whose files are gone or whose name is not OpenCode do not end the search; the
  // uninstaller named by the icon is passed over for the install folder.
  std::string gone = pathToUTF8(dir("gone"));
  // The name matches, but neither the icon nor the install folder leads to an existing file, so
  // the search has to move on.
  user.entry("a-gone", {{"DisplayName", "OpenCode"},
                        {"DisplayIcon", gone + "\\OpenCode.exe,0"},
                        {"InstallLocation", gone}});
  std::string other = pathToUTF8(dir("other"));
  // The program file does exist here, so the display name is the only reason to reject this entry.
  touch(dir("other") / "OpenCode.exe");
  user.entry("b-other", {{"DisplayName", "Other tool"}, {"InstallLocation", other}});
  std::string machineDir = pathToUTF8(dir("machine"));
  // Only the third name of the install folder exists, so the two names before it have to be tried
  // and passed over.
  std::string machineExe = touch(dir("machine") / "opencode-desktop.exe");
  touch(dir("machine") / "Uninstall OpenCode.exe");
  // The lower-case display name must match too, and the quoted icon and folder must be unquoted
  // before use. The result also has to beat the fallback file, which is still in place.
  machine.entry("c-machine", {{"DisplayName", "opencode desktop"},
                              {"DisplayIcon", "\"" + machineDir + "\\Uninstall OpenCode.exe\",0"},
                              {"InstallLocation", "\"" + machineDir + "\""}});
  EXPECT_EQ(findDesktopIn(roots, localAppData), machineExe);

  // The first hive wins.
  std::string userExe = touch(dir("user") / "OpenCode.exe");
  // The machine entry stays valid, so the result changes only because the user root comes first in
  // the list.
  user.entry("d-user", {{"DisplayName", "OpenCode"}, {"DisplayIcon", "\"" + userExe + "\",0"}});
  EXPECT_EQ(findDesktopIn(roots, localAppData), userExe);
}

TEST_F(WindowsInstallerTest, PerUserInstallWinsOverMachineWide) {
  // The entries go into the real uninstall keys, because findDesktop() takes no roots to search.
  // The random name avoids touching an existing entry.
  std::string name = randomName("trovane-test-opencode-");
  KeyTree user(HKEY_CURRENT_USER, std::string(kUninstall) + "\\" + name);
  KeyTree machine(HKEY_LOCAL_MACHINE, std::string(kUninstall) + "\\" + name);
  std::string userExe = touch(dir("user") / "OpenCode.exe");
  std::string machineExe = touch(dir("machine") / "OpenCode.exe");
  // This probe only finds out whether the machine hive can be written. The KeyTree declared above
  // removes the key it makes.
  auto made = win::createKey(HKEY_LOCAL_MACHINE, machine.path(), KEY_SET_VALUE);
  if (!made) GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here: " << made.error().text();
  made->reset();
  // Points at a folder that is not created, so the fallback search cannot supply a result in place
  // of the registry.
  ScopedEnv local("LOCALAPPDATA", pathToUTF8(dir("empty")));

  // Each call opens its own handle, which is closed when the lambda returns, and writes the two
  // values the lookup needs: a matching name and an icon with index.
  auto entry = [](const KeyTree& key, HKEY root, const std::string& exe) {
    auto k = win::createKey(root, key.path(), KEY_SET_VALUE);
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_TRUE(win::writeString(k->get(), "DisplayName", "OpenCode", REG_SZ));
    ASSERT_TRUE(win::writeString(k->get(), "DisplayIcon", exe + ",0", REG_SZ));
  };
  // The machine entry is checked alone first; otherwise a lookup that ignored the machine hive
  // would pass as well.
  entry(machine, HKEY_LOCAL_MACHINE, machineExe);
  EXPECT_EQ(findDesktop(), machineExe);
  entry(user, HKEY_CURRENT_USER, userExe);
  EXPECT_EQ(findDesktop(), userExe);
  EXPECT_EQ(WindowsOpenCode().Find(),
            (Installation{.Kind = InstallKind("desktop"), .Path = userExe}));
}

TEST_F(WindowsInstallerTest, FindCLIOnPathThenOwnFolderThenNpm) {
  // Each place the lookup may consult is redirected into the temporary folder, so a copy installed
  // on the machine cannot be found.
  ScopedEnv path("PATH", pathToUTF8(dir("bin")));
  // Having .CMD in this list lets a search for plain "opencode" on PATH find opencode.cmd.
  ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  ScopedEnv home("USERPROFILE", pathToUTF8(dir("home")));
  ScopedEnv appData("APPDATA", pathToUTF8(dir("roaming")));
  ScopedEnv local("LOCALAPPDATA", pathToUTF8(dir("local")));
  WindowsOpenCode installer;
  installer.Home = pathToUTF8(dir("home"));

  EXPECT_EQ(findCLI(pathToUTF8(dir("home"))), std::nullopt);
  EXPECT_EQ(installer.Find(), std::nullopt);
  // Files are added from the weakest place to the strongest: npm, then the home folder, then PATH.
  // Each new one must displace the result before it while the earlier files stay.
  std::string npm = touch(dir("roaming") / "npm" / "opencode.cmd");
  EXPECT_EQ(findCLI(pathToUTF8(dir("home"))), npm);
  std::string own = touch(dir("home") / ".opencode" / "bin" / "opencode.exe");
  EXPECT_EQ(findCLI(pathToUTF8(dir("home"))), own);
  std::string onPath = touch(dir("bin") / "opencode.cmd");
  auto found = installer.FindCLI();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Kind, InstallKind("cli"));
  // Compared as files and not as text, because a PATH search may spell the extension as PATHEXT
  // does, ".CMD" instead of ".cmd".
  EXPECT_TRUE(fs::equivalent(pathFromUTF8(found->Path), pathFromUTF8(onPath))) << found->Path;
  EXPECT_EQ(installer.Find(), found);
  WindowsOpenCodeCLI cli;
  cli.Home = installer.Home;
  EXPECT_EQ(cli.Find(), found);

  // A desktop app outranks the terminal program in Find(), while FindCLI() must go on returning
  // the terminal one.
  std::string desktop = touch(dir("local") / "Programs" / "OpenCode" / "OpenCode.exe");
  EXPECT_EQ(installer.Find(), (Installation{.Kind = InstallKind("desktop"), .Path = desktop}));
  EXPECT_EQ(installer.FindCLI(), found);
}

TEST(PathHas, ComparesEntriesAsWindowsDoes) {
  ScopedEnv profile("USERPROFILE", "C:\\users\\Иван");
  // Entries are compared whole, after expanding variables and dropping surrounding blanks and
  // trailing slashes, and without regard to case, Cyrillic included. "C:\xy" and "C:\x\y"
  // therefore do not count as "C:\x". An unset variable must not vanish from the text, or the last
  // row would match "\x".
  struct Case {
    std::string list, folder;
    bool want;
  } cases[] = {
      {"C:\\a;C:\\users\\Иван\\.opencode\\bin;C:\\b", "C:\\users\\Иван\\.opencode\\bin", true},
      {"%USERPROFILE%\\.opencode\\bin", "C:\\users\\Иван\\.opencode\\bin", true},
      {"C:\\USERS\\ИВАН\\.OPENCODE\\BIN\\", "c:\\users\\иван\\.opencode\\bin", true},
      {"  C:\\x/ ;", "C:\\x", true},
      {"C:\\xy;C:\\x\\y", "C:\\x", false},
      {"", "C:\\x", false},
      {"%TROVANE_UNSET_VARIABLE%\\x", "\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathHas(c.list, c.folder), c.want) << c.list;
}

TEST_F(WindowsInstallerTest, AddToPathValueKeepsTypeAndEntries) {
  ScopedEnv profile("USERPROFILE", "C:\\users\\Иван");
  const std::string folder = "C:\\users\\Иван\\.opencode\\bin";
  // An existing value keeps its type, and a missing one is created as REG_EXPAND_SZ. Trailing
  // separators collapse before the folder is added: "C:\a;;" becomes "C:\a;" plus the folder. If
  // the folder is already listed, in other case or through %USERPROFILE%, the text stays exactly
  // as it was.
  struct Case {
    std::optional<win::RegString> before;
    bool changed;
    win::RegString after;
  } cases[] = {
      {win::RegString{"C:\\a;C:\\b", REG_SZ}, true, {"C:\\a;C:\\b;" + folder, REG_SZ}},
      {std::nullopt, true, {folder, REG_EXPAND_SZ}},
      {win::RegString{"   ", REG_EXPAND_SZ}, true, {folder, REG_EXPAND_SZ}},
      {win::RegString{"C:\\a;;", REG_SZ}, true, {"C:\\a;" + folder, REG_SZ}},
      {win::RegString{"%SystemRoot%;C:\\a", REG_EXPAND_SZ},
       true,
       {"%SystemRoot%;C:\\a;" + folder, REG_EXPAND_SZ}},
      {win::RegString{"C:\\a;%USERPROFILE%\\.opencode\\bin", REG_EXPAND_SZ},
       false,
       {"C:\\a;%USERPROFILE%\\.opencode\\bin", REG_EXPAND_SZ}},
      {win::RegString{"C:\\USERS\\иван\\.opencode\\bin\\;C:\\a", REG_SZ},
       false,
       {"C:\\USERS\\иван\\.opencode\\bin\\;C:\\a", REG_SZ}},
  };
  std::string env = scratch_ + "\\Environment";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before ? c.before->text : "(no value)");
    // Each case starts from a fresh key. On the first pass there is nothing to delete, and that
    // must count as success.
    ASSERT_TRUE(win::deleteKeyTree(HKEY_CURRENT_USER, env));
    auto key = win::createKey(HKEY_CURRENT_USER, env, KEY_ALL_ACCESS);
    ASSERT_TRUE(key) << key.error().text();
    // The case without a value leaves the key in place but empty, which differs from the missing
    // key tested after the loop.
    if (c.before) {
      ASSERT_TRUE(win::writeString(key->get(), "Path", c.before->text, c.before->type));
    }

    auto changed = addToPathValue(HKEY_CURRENT_USER, env, folder);
    ASSERT_TRUE(changed) << changed.error().text();
    // The outcome has two layers: the outer one tells whether the call worked, the inner one
    // whether the value was rewritten.
    EXPECT_EQ(*changed, c.changed);
    auto after = win::readString(key->get(), "Path");
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->text, c.after.text);
    EXPECT_EQ(after->type, c.after.type);
  }
  // A missing key is an error for the caller to handle, not a reason to report the folder as
  // added.
  EXPECT_FALSE(addToPathValue(HKEY_CURRENT_USER, scratch_ + "\\Missing", folder));
}

TEST_F(WindowsInstallerTest, AddToUserPathWritesTheRealUserPath) {
  testing::UserPathGuard guard;
  std::string folder = pathToUTF8(dir("Программы") / ".opencode" / "bin");
  ASSERT_TRUE(addToUserPath(folder));
  auto after = win::readString(guard.key(), "Path");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->text.ends_with(folder)) << after->text;
  auto old = guard.old();
  // Only a value that was REG_SZ before stays REG_SZ; any other type, or no value at all, must end
  // up as REG_EXPAND_SZ.
  EXPECT_EQ(after->type, old && old->type == REG_SZ ? REG_SZ : REG_EXPAND_SZ);
  EXPECT_TRUE(pathHas(getEnv("PATH"), folder)) << "this program's own PATH";

  // With a trailing backslash it is still the same folder, so the second call succeeds and leaves
  // the text alone.
  ASSERT_TRUE(addToUserPath(folder + "\\"));
  EXPECT_EQ(win::readString(guard.key(), "Path")->text, after->text) << "added twice";
}

TEST_F(WindowsInstallerTest, FindsRunningProcessesByNamePrefix) {
  std::string name = randomName("opencode-probe-");
  fs::path copy = dir(name + ".exe");
  // The process search goes by file name, so the child program is copied under the probe name.
  // That name starts with "opencode", which Running() needs to match it.
  fs::copy_file(pathFromUTF8(testing::testChildPath()), copy);
  EXPECT_TRUE(pidsWithPrefix(name).empty());
  auto p = Process::start(Context(), Command{.program = pathToUTF8(copy), .args = {"sleep", "60"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(pidsWithPrefix(name), std::vector<uint32_t>{p->pid()});
  EXPECT_TRUE(WindowsOpenCode().Running());
}

// Waits for the child program, started with no arguments, to write its working folder.
std::optional<std::string> markerText(const fs::path& marker) {
  // Polls for up to 200 × 50 ms, about 10 seconds, since the launched program runs independently
  // of the test.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  // The file exists before its text is complete, so the child gets a moment to finish writing.
  std::this_thread::sleep_for(100ms);
  std::ifstream in(marker);
  std::string text;
  // A marker that never appeared and one that stayed empty both end here and give no value.
  if (!std::getline(in, text)) return std::nullopt;
  return text;
}

TEST_F(WindowsInstallerTest, LaunchOpensToolsForTheUser) {
  fs::path marker = dir("marker.txt");
  // Launch offers no way to pass arguments to the child, so the marker's path reaches it through
  // the inherited environment.
  ScopedEnv markerEnv("TROVANE_TEST_MARKER", pathToUTF8(marker));
  ScopedEnv home("USERPROFILE", pathToUTF8(dir("дом")));
  fs::create_directories(dir("дом"));
  // The space in the file name checks that the path is quoted on its way through either kind of
  // launch.
  std::string tool = pathToUTF8(dir("tools") / "my tool.exe");
  fs::create_directories(dir("tools"));
  fs::copy_file(pathFromUTF8(testing::testChildPath()), pathFromUTF8(tool));

  auto Launch = [this](const std::string& kind, const std::string& path) {
    WindowsOpenCode opencode;
    opencode.Home = pathToUTF8(dir("дом"));
    return opencode.Launch({InstallKind(kind), path});
  };
  ASSERT_TRUE(Launch("desktop", tool));
  ASSERT_TRUE(markerText(marker)) << "the desktop kind starts the file itself";
  // Without this, the marker of the first launch would satisfy the wait for the second.
  fs::remove(marker);

  // Terminal tools go through cmd.exe's "start", which opens them in the home folder.
  Status cli = Launch("cli", tool);
  ASSERT_TRUE(cli) << cli.error().text();
  auto cwd = markerText(marker);
  ASSERT_TRUE(cwd);
  // Compared as folders, because the child may report the same place in another spelling.
  EXPECT_TRUE(fs::equivalent(pathFromUTF8(*cwd), dir("дом"))) << *cwd;

  EXPECT_FALSE(Launch("desktop", pathToUTF8(dir("missing.exe"))));
}

// Wine's taskkill knows neither /T nor a polite close of a windowless program, so the child
// program plays taskkill and records how it was asked.
TEST_F(WindowsInstallerTest, RestartClosesOpenCodeAndStartsItAgain) {
  std::string name = randomName("opencode-restart-");
  fs::path copy = dir(name + ".exe");
  fs::copy_file(pathFromUTF8(testing::testChildPath()), copy);
  fs::path taskkill = dir("taskkill.exe");
  fs::copy_file(pathFromUTF8(testing::testChildPath()), taskkill);
  fs::path marker = dir("marker.txt"), log = dir("taskkill.log");
  ScopedEnv markerEnv("TROVANE_TEST_MARKER", pathToUTF8(marker));
  ScopedEnv logEnv("TROVANE_TASKKILL_LOG", pathToUTF8(log));

  auto running =
      Process::start(Context(), Command{.program = pathToUTF8(copy), .args = {"sleep", "60"}});
  ASSERT_TRUE(running) << running.error().text();
  Status restarted = restartOpenCodeWith(pathToUTF8(taskkill), kOpenCodeDesktop, pathToUTF8(copy));
  ASSERT_TRUE(restarted) << restarted.error().text();
  // The wait must report a failure, since a process that is killed does not end with a normal
  // success. It also makes sure the old process is gone before the marker is examined.
  EXPECT_FALSE(running->wait()) << "the old OpenCode was killed";
  ASSERT_TRUE(markerText(marker)) << "and started again";
  std::string polite, forced;
  {
    // The inner block closes the log before it is removed below; Windows refuses to delete a file
    // that is still open in this way.
    std::ifstream in(log);
    std::getline(in, polite);
    std::getline(in, forced);
  }
  std::string pid = std::to_string(running->pid());
  // The two lines show the order: first a request to close the process tree, then the same with /F
  // once the process has not gone. For pid 1234 they read "/PID 1234 /T" and "/PID 1234 /T /F".
  EXPECT_EQ(polite, "/PID " + pid + " /T");
  EXPECT_EQ(forced, "/PID " + pid + " /T /F");

  // Nothing running: it starts at once, without asking anything to close.
  for (int i = 0; i < 100 && !pidsWithPrefix("opencode").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  // An old marker would satisfy the next wait without a new start, and an old log would look like
  // another taskkill call.
  fs::remove(marker);
  fs::remove(log);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(restartOpenCodeWith(pathToUTF8(taskkill), kOpenCodeDesktop, pathToUTF8(copy)));
  // The time limit catches a restart that sits out the grace period for closing even though there
  // is nothing to close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(markerText(marker));
  // No log means that taskkill was not asked at all.
  EXPECT_FALSE(fs::exists(log));
}

// Binary mode keeps line endings untouched, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// GitHub as the installer sees it: a latest release with the given files, served whole.
class FakeGitHub : public http::Client {
 public:
  static constexpr std::string_view kAPI = "https://api.test/latest";

  void asset(const std::string& name, std::string data) {
    std::string url = "https://github.com/anomalyco/opencode/releases/download/v9.9.9/" + name;
    // Digest and size are taken from the data itself, so the release description matches the
    // download. This has to happen before the data is moved into files_ below.
    assets_ += fmt::format(
        R"({}{{"name":"{}","browser_download_url":"{}","digest":"sha256:{}","size":{}}})",
        assets_.empty() ? "" : ",", name, url, sha256Hex(data).value(), data.size());
    files_[url] = std::move(data);
  }
  // Affects the release lookup only; downloads of known files are still answered with 200.
  int apiStatus = 200;

  ErrorOr<http::Response> send(const Context&, const http::Request& req,
                               const http::Sink& sink) override {
    // An unknown address keeps this 404 and an empty body, and still passes through the header
    // callback like other answers.
    http::Response resp{.status = 404, .finalURL = req.url};
    std::string body;
    if (req.url == kAPI) {
      resp.status = apiStatus;
      body = fmt::format(R"({{"tag_name":"v9.9.9","assets":[{}]}})", assets_);
    } else if (auto it = files_.find(req.url); it != files_.end()) {
      resp.status = 200;
      body = it->second;
    }
    resp.contentLength = static_cast<int64_t>(body.size());
    if (sink.onHeaders) {
      // A refusal by the sink is recorded in the response's bodyError, not returned as a failed
      // send, and none of the body is delivered.
      if (auto ok = sink.onHeaders(resp); !ok) {
        resp.bodyError = ok.error();
        return resp;
      }
    }
    // Delivers the body in pieces of at most 65536 bytes: 100000 bytes arrive as 65536 and then
    // 34464. An empty body causes no call at all.
    for (size_t at = 0; at < body.size() && sink.onChunk; at += 65536) {
      if (auto ok = sink.onChunk(std::string_view(body).substr(at, 65536)); !ok) {
        resp.bodyError = ok.error();
        break;
      }
    }
    return resp;
  }

 private:
  std::string assets_;
  std::map<std::string, std::string> files_;
};

struct Recorder : Reporter {
  // Guards the event list and the progress data, so reports may arrive from more than one thread.
  // The tests read them without the lock once the install has returned.
  std::mutex mu;
  std::vector<std::string> events;  // "OK …", "Step …", "Warn …"
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::string progressLabel;
  std::function<void()> onStep;

  void OK(const std::string& text) override { add("OK " + text); }
  void Step(const std::string& text) override {
    add("Step " + text);
    // Runs after add() has released the mutex, so the hook may itself report to this object
    // without a deadlock.
    if (onStep) onStep();
  }
  void Warn(const std::string& text) override { add("Warn " + text); }
  void Progress(int64_t done, int64_t total, const std::string& label) override {
    std::lock_guard lock(mu);
    // Each pair is kept, but only the latest label.
    progress.emplace_back(done, total);
    progressLabel = label;
  }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// A fresh profile for the installer: its own folders, temporary folder and user Path.
class WindowsInstallTest : public WindowsInstallerTest {
 protected:
  void SetUp() override {
    // The base class has to go first, because it creates the temporary folder that dir() builds
    // on.
    WindowsInstallerTest::SetUp();
    for (const char* d : {"local", "home", "roaming", "tmp"}) fs::create_directories(dir(d));
    env_.emplace_back("LOCALAPPDATA", pathToUTF8(dir("local")));
    env_.emplace_back("USERPROFILE", pathToUTF8(dir("home")));
    env_.emplace_back("APPDATA", pathToUTF8(dir("roaming")));
    // Windows looks at TMP before TEMP when it picks the temporary folder, so both are redirected;
    // otherwise the emptiness check could look in the wrong place.
    env_.emplace_back("TMP", pathToUTF8(dir("tmp")));
    env_.emplace_back("TEMP", pathToUTF8(dir("tmp")));
    // From here on, release lookups and downloads are answered from memory by the fake client.
    installer_.HTTP = github_;
    installer_.ReleaseAPI = FakeGitHub::kAPI;
    installer_.Home = pathToUTF8(dir("home"));
  }

  // Every way out of an install removes its temporary folder.
  void expectTempEmpty() { EXPECT_TRUE(fs::is_empty(dir("tmp"))); }

  // A list builds each ScopedEnv in place and does not move it when more are added, which a
  // growing vector would have to do.
  std::list<ScopedEnv> env_;
  testing::UserPathGuard userPath_;
  std::shared_ptr<FakeGitHub> github_ = std::make_shared<FakeGitHub>();
  WindowsOpenCode installer_;
  Recorder reporter_;
};

TEST_F(WindowsInstallTest, InstallRunsTheSilentInstallerAndFindsTheApp) {
  // The child program itself is served as the setup file, because the installer really runs what
  // it has downloaded.
  std::string setup = readFile(pathFromUTF8(testing::testChildPath()));
  github_->asset("opencode-desktop-win-x64.exe", setup);

  auto app = installer_.Install(Context(), reporter_);
  ASSERT_TRUE(app) << app.error().text();
  fs::path exe = dir("local") / "Programs" / "OpenCode" / "OpenCode.exe";
  EXPECT_EQ(*app, (Installation{.Kind = InstallKind("desktop"), .Path = pathToUTF8(exe)}));
  // The child, acting as the setup, puts its own bytes at the app's path, so equal contents prove
  // that it ran.
  EXPECT_EQ(readFile(exe), setup) << "the installer ran with /S";
  // Exactly these two events, in this order. The size is cut to whole megabytes by integer
  // division, so 5767168 bytes (5.5 MB) are shown as 5.
  EXPECT_EQ(reporter_.events,
            (std::vector<std::string>{
                fmt::format("OK Скачан OpenCode v9.9.9 ({} МБ), контрольная сумма совпала",
                            setup.size() / (1024 * 1024)),
                "Step Устанавливаю OpenCode (до минуты)…"}));
  ASSERT_FALSE(reporter_.progress.empty());
  // The last report must show the download as complete, with done equal to total.
  EXPECT_EQ(reporter_.progress.back(),
            std::make_pair(int64_t(setup.size()), int64_t(setup.size())));
  EXPECT_EQ(reporter_.progressLabel, "Скачиваю OpenCode v9.9.9");
  expectTempEmpty();
}

TEST_F(WindowsInstallTest, InstallReportsAFailingInstallerAndLookupErrors) {
  github_->asset("opencode-desktop-win-x64.exe", readFile(pathFromUTF8(testing::testChildPath())));
  {
    // The child reads this variable when it plays the setup and exits with the given code. The
    // block ends its effect before the next install.
    ScopedEnv fail("TROVANE_FAKE_INSTALL_EXIT", "5");
    auto app = installer_.Install(Context(), reporter_);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text(),
              "установщик OpenCode завершился с ошибкой: программа завершилась с кодом 5");
    expectTempEmpty();
  }
  // Now the release lookup itself fails, so the error has to come from that step and not from the
  // setup.
  github_->apiStatus = 500;
  auto app = installer_.Install(Context(), reporter_);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().text(), "GitHub ответил ошибкой 500 при поиске OpenCode");
  expectTempEmpty();
}

TEST_F(WindowsInstallTest, CancellingKillsTheInstaller) {
  github_->asset("opencode-desktop-win-x64.exe", readFile(pathFromUTF8(testing::testChildPath())));
  ScopedEnv slow("TROVANE_FAKE_INSTALL_SLEEP", "60");
  Context ctx = Context().withCancel();
  // Declared outside the hook so that the thread outlives the Step call; it is joined at the end
  // of the test.
  std::jthread canceller;
  // The step is announced as the setup is about to run, so a cancel half a second later should
  // meet it while it sleeps. The thread's copy of the context must share its cancellation with the
  // one given to Install.
  reporter_.onStep = [&] {
    canceller = std::jthread([ctx] {
      std::this_thread::sleep_for(500ms);
      ctx.cancel();
    });
  };
  auto started = std::chrono::steady_clock::now();
  auto app = installer_.Install(ctx, reporter_);
  ASSERT_FALSE(app);
  EXPECT_TRUE(Is(app.error(), ErrCancelled())) << app.error().text();
  // Equal text means that the cancellation is passed on without a wrapper such as "the installer
  // failed".
  EXPECT_EQ(app.error().text(), ErrCancelled().text()) << "the cancellation itself";
  // Well below the 60 seconds the setup would sleep, so Install cannot simply have waited for it
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(fs::exists(dir("local") / "Programs" / "OpenCode"));
  expectTempEmpty();
}

TEST_F(WindowsInstallTest, InstallCLIUnpacksTheArchiveForThisProcessor) {
  // The two archives hold different text, so the unpacked file reveals which one was chosen.
  const std::string avx2 = "opencode for AVX2", baseline = "opencode for any x64";
  github_->asset("opencode-windows-x64.zip",
                 testing::makeZip({{.name = "opencode.exe", .data = avx2}}).bytes);
  github_->asset("opencode-windows-x64-baseline.zip",
                 testing::makeZip({{.name = "opencode.exe", .data = baseline}}).bytes);

  auto app = installer_.InstallCLI(Context(), reporter_);
  ASSERT_TRUE(app) << app.error().text();
  fs::path bin = dir("home") / ".opencode" / "bin";
  EXPECT_EQ(*app,
            (Installation{.Kind = InstallKind("cli"), .Path = pathToUTF8(bin / "opencode.exe")}));
  // The expected choice depends on the machine running the test: the AVX2 build where the
  // processor supports it, the baseline build elsewhere.
  EXPECT_EQ(readFile(bin / "opencode.exe"), hasAVX2() ? avx2 : baseline);
  // The folder must be added in both places: the stored user Path for programs started later, and
  // this process's PATH for lookups right now.
  EXPECT_TRUE(pathHas(win::readStringOrEmpty(userPath_.key(), "Path"), pathToUTF8(bin)));
  EXPECT_TRUE(pathHas(getEnv("PATH"), pathToUTF8(bin)));
  EXPECT_TRUE(reporter_.events.empty()) << "no OK report of its own";
  EXPECT_EQ(reporter_.progressLabel, "Скачиваю OpenCode для терминала v9.9.9");
  EXPECT_EQ(installer_.FindCLI(), app.value());
  expectTempEmpty();
}

TEST_F(WindowsInstallTest, InstallCLIWithoutTheProgramInTheArchive) {
  // The program sits in a subfolder of the archive, and only a top-level opencode.exe counts. Both
  // archives are built this way, so the outcome is the same on any processor.
  for (const char* name : {"opencode-windows-x64.zip", "opencode-windows-x64-baseline.zip"})
    github_->asset(name, testing::makeZip({{.name = "bin/opencode.exe", .data = "x"}}).bytes);
  auto app = installer_.InstallCLI(Context(), reporter_);
  ASSERT_FALSE(app);
  EXPECT_EQ(Short(app.error()),
            "не удалось распаковать OpenCode для терминала, закройте открытые окна OpenCode и "
            "попробуйте ещё раз");
  // A failed unpack must not leave a program file behind, since a later lookup would take it for
  // an installed OpenCode.
  EXPECT_FALSE(fs::exists(dir("home") / ".opencode" / "bin" / "opencode.exe"));
  expectTempEmpty();
}

}  // namespace
}  // namespace trovane
