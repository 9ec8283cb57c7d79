// The platform-free parts of the Claude installers: the Store package family, the data folders
// of each form, whose processes are whose, the order of closing Claude Desktop, and reading
// what outside installers print.
#include "tools/claude/install_claude.h"
#include "tools/claudedesktop/install_claudedesktop.h"

#include <gtest/gtest.h>

#include "os/files.h"
#include "recording_reporter.h"
#include "setup/installer_output.h"

namespace trovane {
namespace {

using namespace std::chrono_literals;

// Plain functions are driven with tables of made-up input, so the tests need no installed Claude,
// no Windows and no network. Package names, process lists and folders go in as values and the
// answers are compared whole. For closing Claude Desktop, FakeApp supplies the list, close and
// sleep callbacks and writes down the calls, so the log shows their order and no time really
// passes. For installer output, feed() hands text over in small pieces to the readers, whose
// reports land in a recording reporter or a vector of lines.
TEST(ClaudeStore, FamilyFromPackageNames) {
  struct Case {
    std::vector<std::string> packages;
    std::optional<std::string> family;
  };
  // The rows pin the parsing rules. The family joins the part before the first underscore to the
  // part after the last double one, so "Claude_2_x64__p__q" gives "Claude_q". A name without a
  // double underscore is passed over, case matters, "ClaudeX" is no match, and the first fitting
  // package wins over later ones.
  for (const Case& c : std::vector<Case>{
           {{"Claude_0.9.0.0_x64__abc"}, "Claude_abc"},
           {{"AnthropicPBC.Claude_1.0.0.0_x64__xyz"}, "AnthropicPBC.Claude_xyz"},
           {{"Microsoft.Photos_1_x64__8we", "Claude_no_publisher", "Claude_2_x64__p__q"},
            "Claude_q"},
           {{"ClaudeX_1_x64__abc", "claude_1_x64__abc", "__Claude_"}, std::nullopt},
           {{"Claude_1_x64__first", "AnthropicPBC.Claude_1_x64__second"}, "Claude_first"},
       }) {
    // The first package name labels a failure, so a row with an empty package list would break
    // this line.
    EXPECT_EQ(claudeStoreFamilyOf(c.packages), c.family) << c.packages.front();
  }
  EXPECT_EQ(claudeStoreAddress("Claude_abc"), "shell:AppsFolder\\Claude_abc!Claude");
}

TEST(ClaudeStore, DataFoldersOfEachForm) {
  const std::string roaming = "C:/Users/u/AppData/Roaming", local = "C:/Users/u/AppData/Local";
  ClaudeDesktopDirs usual{.Roaming = joinPath(roaming, "Claude"),
                          .Local3p = joinPath(local, "Claude-3p")};
  // Windows redirects a packaged app's AppData into its package folder, so both data folders move
  // below LocalCache, one under Roaming and one under Local.
  std::string cache = joinPath(joinPath(joinPath(local, "Packages"), "Claude_abc"), "LocalCache");
  ClaudeDesktopDirs store{.Roaming = joinPath(joinPath(cache, "Roaming"), "Claude"),
                          .Local3p = joinPath(joinPath(cache, "Local"), "Claude-3p")};
  // Both folders are put into a pair so that one comparison covers them; a mix of one usual and
  // one Store folder fails.
  auto dirs = [&](bool nonStore, std::optional<std::string> family) {
    ClaudeDesktopDirs d = claudeDesktopDirsFor(roaming, local, nonStore, family);
    return std::pair(d.Roaming, d.Local3p);
  };
  auto pair = [](const ClaudeDesktopDirs& d) { return std::pair(d.Roaming, d.Local3p); };
  EXPECT_EQ(dirs(false, "Claude_abc"), pair(store));  // only the Store package
  EXPECT_EQ(dirs(true, std::nullopt), pair(usual));   // only the own installer
  EXPECT_EQ(dirs(true, "Claude_abc"), pair(usual));   // both: the own installer wins
  EXPECT_EQ(dirs(false, std::nullopt), pair(usual));  // neither
}

TEST(ClaudeProcesses, CodeAndDesktopAreToldApart) {
  // The file name alone cannot decide, since six of the seven entries are claude.exe. Entries 5 to
  // 7 must land in neither group: a folder that is not known, a path that could not be read, and
  // another program inside Desktop's own folder. Counting one of them as Desktop would get a
  // foreign process closed.
  std::vector<ProcessInfo> procs = {
      {1, "claude.exe", "C:\\Users\\u\\.local\\bin\\claude.exe"},
      {2, "claude.exe", "C:\\Users\\u\\AppData\\Local\\AnthropicClaude\\app-1.0\\claude.exe"},
      {3, "claude.exe", "C:\\Program Files\\WindowsApps\\Claude_1.0_x64__abc\\app\\claude.exe"},
      {4, "claude.exe",
       "C:\\Program Files\\WindowsApps\\AnthropicPBC.Claude_1_x64__x\\app\\Claude.exe"},
      {5, "claude.exe", "C:\\Tools\\claude.exe"},
      {6, "claude.exe", ""},
      {7, "node.exe", "C:\\Users\\u\\AppData\\Local\\AnthropicClaude\\node.exe"},
  };
  std::vector<uint32_t> desktop;
  for (const ProcessInfo& p : desktopProcsOf(procs)) desktop.push_back(p.pid);
  // Entry 4 differs in letter case, "Claude.exe", and carries the longer package name, yet it
  // belongs to Desktop too.
  EXPECT_EQ(desktop, (std::vector<uint32_t>{2, 3, 4}));
  std::vector<uint32_t> code;
  for (const ProcessInfo& p : procs)
    if (isClaudeCodeProcess(p)) code.push_back(p.pid);
  EXPECT_EQ(code, std::vector<uint32_t>{1});
}

// A Claude Desktop that ignores `ignorePolite` polite requests and `ignoreForced` forced ones.
struct FakeApp {
  int ignorePolite = 0, ignoreForced = 0;
  bool open = true;
  std::vector<std::string> log;
  // The callbacks hold a pointer to this object, so the FakeApp must outlive the closer made from
  // it.
  DesktopCloser closer() {
    return {
        .list =
            [this] {
              return open ? std::vector<ProcessInfo>{{9, "claude.exe", "x"}}
                          : std::vector<ProcessInfo>{};
            },
        .close =
            [this](const ProcessInfo&, bool force) {
              log.push_back(force ? "force" : "ask");
              // The reference picks which counter this request uses up, so polite and forced
              // requests are ignored independently.
              int& left = force ? ignoreForced : ignorePolite;
              // The old value is tested and then lowered. With a count of 1 the first request sees
              // 1 and is ignored, and the second sees 0 and closes the app.
              if (left-- <= 0) open = false;
            },
        .sleep = [this](std::chrono::milliseconds d) { log.push_back(std::to_string(d.count())); },
    };
  }
};

TEST(ClaudeDesktopClose, PoliteFirstThenThreeForcedRounds) {
  FakeApp polite;
  EXPECT_TRUE(closeDesktopWith(polite.closer()));
  // The app closes at the first request, so the log must hold no wait at all: the list is looked
  // at before sleeping.
  EXPECT_EQ(polite.log, std::vector<std::string>{"ask"});

  FakeApp stubborn{.ignorePolite = 1, .ignoreForced = 1};
  EXPECT_TRUE(closeDesktopWith(stubborn.closer()));
  std::vector<std::string> want = {"ask"};
  // Twenty waits of 250 ms give a polite request five seconds before force is used.
  for (int i = 0; i < 20; ++i) want.push_back("250");
  // A second's wait follows each forced round, the successful one included. The first "force" is
  // ignored because ignoreForced is 1, and the second closes the app.
  want.insert(want.end(), {"force", "1000", "force", "1000"});
  EXPECT_EQ(stubborn.log, want);

  // A hundred ignored requests outlast the rounds, so the loop has to give up by itself after
  // three and return an error the user can act on.
  FakeApp stuck{.ignorePolite = 1, .ignoreForced = 100};
  auto closed = closeDesktopWith(stuck.closer());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Claude Desktop всё ещё открыт, закройте его вручную");
  EXPECT_EQ(std::count(stuck.log.begin(), stuck.log.end(), "force"), 3);
}

// Feeds `text` to a reader in pieces of `piece` bytes.
ReadFn feed(std::string text, size_t piece) {
  // The position lives on the heap because the lambda is not mutable, and because copies of the
  // returned reader then share one position instead of starting over.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), piece, pos](std::span<char> buf) -> ErrorOr<size_t> {
    // The smallest of the three sizes wins: the piece, the room in the caller's buffer and what is
    // left. Once the text is used up this is 0, which tells the reader that the input has ended.
    size_t n = std::min({piece, buf.size(), text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(InstallerOutput, WingetProgress) {
  testing::RecordingReporter reporter;
  // Pieces of 7 bytes cut through figures and through the three-byte block characters, so the
  // reader has to join them again. A carriage return ends a line just as a newline does, and the
  // closing "100%" has no line end at all.
  readWingetProgressAs(feed("Found Claude [Anthropic.Claude]\r\n  ██▒▒  12.5 MB / 100 MB\r"
                            "  ███▒  45%\r  250%\r  250 %\r  1 KB / 0 KB\rbad 1.2.3 MB / 2 MB\n"
                            "  1.5 GB / 2 GB\r\r  512 KB/1024KB\r  100%",
                            7),
                       reporter, "Скачиваю Claude Desktop");
  // 12.5 MB is 12.5 × 1048576 = 13107200 bytes. Nothing is reported for 250% or for a total of 0
  // KB. "1.2.3 MB" is no number and counts as 0 while its total of 2 MB still stands, hence
  // 0/2097152.
  std::vector<std::string> want = {
      "progress: Скачиваю Claude Desktop 13107200/104857600",
      "progress: Скачиваю Claude Desktop 45/-100",
      "progress: Скачиваю Claude Desktop 0/2097152",
      "progress: Скачиваю Claude Desktop 1610612736/2147483648",
      "progress: Скачиваю Claude Desktop 524288/1048576",
      "progress: Скачиваю Claude Desktop 100/-100",
  };
  EXPECT_EQ(reporter.lines(), want);
  EXPECT_EQ(sizeBytes("1.5", "GB"), 1610612736);
  EXPECT_EQ(sizeBytes("x", "MB"), 0);
  // A unit that is not known leaves the number as it is, so 3 TB comes back as 3.
  EXPECT_EQ(sizeBytes("3", "TB"), 3);
  EXPECT_EQ(sizeBytes("99999999999999999999", "GB"), 0);  // no such download
}

// A line of the longest kind that is kept is read without deep recursion, figures found after
// long runs of digits included.
TEST(InstallerOutput, WingetProgressOnLongLines) {
  testing::RecordingReporter reporter;
  std::string digits(60000, '1');
  // The first line has digits and a unit but no total, so it reports nothing. In the other two the
  // figures come after 60000 digits: 7 KB of 8 KB is 7168/8192, and 5 % is 5/-100.
  readWingetProgressAs(feed(digits + " MB\r" + digits + " 7 KB / 8 KB\r" + digits + " 5 %\n", 4096),
                       reporter, "x");
  EXPECT_EQ(reporter.lines(),
            (std::vector<std::string>{"progress: x 7168/8192", "progress: x 5/-100"}));
}

TEST(InstallerOutput, LinesAreWholeAndCut) {
  std::vector<std::string> lines;
  std::string longLine(100, 'x');
  // The limit of 10 shortens a line and does not split it: 100 letters arrive as one line of 10,
  // and the rest is dropped up to the newline. The empty line is passed on, "\r\n" leaves no
  // carriage return behind, and "last" arrives without a line end.
  Status read = readLines(feed("one\r\ntwo\n\n" + longLine + "\nlast", 3), 10,
                          [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(read);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", std::string(10, 'x'), "last"}));

  int calls = 0;
  Status failed = readLines(
      [&](std::span<char> buf) -> ErrorOr<size_t> {
        // The first read sees 0 and delivers one byte; the second one fails.
        if (calls++) return Fail(Error("pipe broken"));
        buf[0] = 'a';
        return 1;
      },
      10, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(failed);
  // The unfinished line "a" is still handed over before the error is returned, so the last words
  // of an installer whose pipe breaks are not lost.
  EXPECT_EQ(lines.back(), "a");
}

}  // namespace
}  // namespace trovane
