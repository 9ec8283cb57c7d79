// Which processes are Codex's and ChatGPT's, and the order in which closing asks, waits and
// forces, with a fake process list; and the Codex install script's fetch from local servers.
#include <gtest/gtest.h>

#include "http_server.h"
#include "tools/codex/install_codex.h"

namespace trovane {
namespace {

// Sorting, closing and fetching are each tested through arguments that take the place of the real
// system. Process entries are plain values, closing runs against FakeSystem, whose log records
// requests and waits in order, and the script is fetched from servers on this machine. Allowed
// hosts and schemes are parameters of the fetch, which lets the same function be tried with local
// addresses and with the real lists.
TEST(CodexProcs, SortsByNameAndPath) {
  // Name and path must both fit. Entry 2 has ChatGPT's name outside the Codex package, entry 4 has
  // a longer name of its own, and entry 5 has no path to judge by, so all three are left out.
  std::vector<proc> all = {
      {1, "chatgpt.exe", "C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64__abc\\ChatGPT.exe"},
      {2, "chatgpt.exe", "C:\\Other\\ChatGPT.exe"},
      {3, "codex.exe", "C:\\Users\\u\\AppData\\Local\\Programs\\OpenAI\\Codex\\bin\\codex.exe"},
      {4, "codex-windows-sandbox-service.exe", "C:\\x\\codex-windows-sandbox-service.exe"},
      {5, "codex", ""},
      {6, "codex", "/usr/local/bin/codex"},
      {7, "node", "/usr/bin/node"},
  };
  CodexProcs sorted = codexProcsOf(all);
  ASSERT_EQ(sorted.app.size(), 1u);
  EXPECT_EQ(sorted.app[0].pid, 1u);
  std::vector<uint32_t> cli;
  for (const proc& p : sorted.cli) cli.push_back(p.pid);
  EXPECT_EQ(cli, (std::vector<uint32_t>{3, 6}));
}

// A process list that forgets what was closed as `closes` says.
struct FakeSystem {
  CodexProcs running;
  std::vector<std::string> log;
  // By default a process goes at the first request; a test replaces this to make some of them hold
  // out.
  std::function<bool(const proc&, bool force)> closes = [](const proc&, bool) { return true; };

  // The lambdas keep a pointer to this object, so it has to live as long as the closer. The list
  // is returned as a copy, which lets close() remove entries from `running` while the caller is
  // still walking its own list.
  CodexCloser closer(bool askCLI) {
    return {.list = [this] { return running; },
            .close =
                [this](const proc& p, bool force) {
                  log.push_back((force ? "force " : "ask ") + std::to_string(p.pid));
                  // The request is logged before this check, so ignored requests show up in the
                  // log as well.
                  if (!closes(p, force)) return;
                  std::erase_if(running.app, [&](const proc& q) { return q.pid == p.pid; });
                  std::erase_if(running.cli, [&](const proc& q) { return q.pid == p.pid; });
                },
            .sleep =
                [this](std::chrono::milliseconds d) {
                  log.push_back("sleep " + std::to_string(d.count()));
                },
            .askCLI = askCLI};
  }
};

TEST(CloseCodex, WindowsAsksTheAppAndForcesTheCLI) {
  FakeSystem system;
  system.running = {.app = {{1, "chatgpt.exe", "x"}}, .cli = {{2, "codex.exe", "y"}}};
  // Process 2 would hold out against a polite request, but with askCLI false it is never asked.
  system.closes = [](const proc& p, bool force) { return force || p.pid == 1; };
  ASSERT_TRUE(closeCodexWith(system.closer(false)));
  // The app goes at once, and nobody who was asked is left to wait for, so the log has no 250 ms
  // waits between asking and forcing.
  EXPECT_EQ(system.log, (std::vector<std::string>{"ask 1", "force 2", "sleep 1000"}));
}

TEST(CloseCodex, LinuxAsksEveryoneThenWaitsThenForces) {
  FakeSystem system;
  system.running = {.cli = {{2, "codex", "a"}, {3, "codex", "b"}}};
  system.closes = [](const proc& p, bool force) { return force || p.pid == 2; };
  ASSERT_TRUE(closeCodexWith(system.closer(true)));
  // Both are asked before the first wait, so they share one period of 20 × 250 ms = 5 seconds.
  // Process 2 leaves when asked, and force then reaches process 3 alone.
  std::vector<std::string> want = {"ask 2", "ask 3"};
  for (int i = 0; i < 20; ++i) want.push_back("sleep 250");
  want.insert(want.end(), {"force 3", "sleep 1000"});
  EXPECT_EQ(system.log, want);
}

TEST(CloseCodex, StillRunningAfterThreeRounds) {
  FakeSystem system;
  system.running = {.cli = {{2, "codex", "a"}}};
  system.closes = [](const proc&, bool) { return false; };
  Status closed = closeCodexWith(system.closer(false));
  ASSERT_FALSE(closed);
  EXPECT_EQ(Short(closed.error()), "Codex всё ещё открыт, закройте его вручную");
  // Three forced rounds are the limit; without one a process that cannot be ended would keep the
  // setup in the loop for good.
  EXPECT_EQ(std::count(system.log.begin(), system.log.end(), "force 2"), 3);

  FakeSystem idle;
  ASSERT_TRUE(closeCodexWith(idle.closer(true)));
  // With nothing running there must be no request and no wait.
  EXPECT_TRUE(idle.log.empty());
}

// The script runs only when it came from an allowed host over https, whole and not a page.
TEST(CodexScript, OnlyFromAllowedHosts) {
  testing::HttpServer server, elsewhere;
  elsewhere.reply("GET", "/install.ps1", 200, "Write-Host elsewhere");
  server.reply("GET", "/codex/install.ps1", 200, "Write-Host ok\n");
  server.reply(
      "GET", "/away", 302, "",
      {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/install.ps1"}});
  server.reply("GET", "/down", 404, "no");
  server.reply("GET", "/page", 200, "<html></html>");
  // PowerShell help comments begin with "<#", so a leading "<" alone must not make a script count
  // as a web page.
  server.reply("GET", "/help", 200, "<# .SYNOPSIS Installs Codex #>\nWrite-Host ok\n");
  // One byte over the limit is the smallest body that has to be refused.
  server.reply("GET", "/big", 200, std::string(kScriptLimit + 1, 'a'));
  auto client = http::NewClient(http::DownloadClientOptions());
  constexpr std::string_view local[] = {"127.0.0.1"};
  constexpr std::string_view plain[] = {"http"};

  struct Case {
    std::string path;
    // Spans own nothing: the arrays they point to are declared above and outlive the table.
    std::span<const std::string_view> hosts, schemes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/codex/install.ps1", local, plain, "script: Write-Host ok\n"},
      {"/away", local, plain,
       "установщик Codex пришёл с неожиданного адреса localhost, установка отменена"},
      {"/codex/install.ps1", kCodexScriptHosts, plain,
       "установщик Codex пришёл с неожиданного адреса 127.0.0.1, установка отменена"},
      {"/codex/install.ps1", local, kScriptSchemes,
       "установщик Codex пришёл с неожиданного адреса http://127.0.0.1, установка отменена"},
      {"/down", local, plain, "сайт OpenAI ответил ошибкой 404 при скачивании установщика Codex"},
      {"/page", local, plain, "сайт OpenAI вернул страницу вместо установщика Codex"},
      {"/help", local, plain, "script: <# .SYNOPSIS Installs Codex #>\nWrite-Host ok\n"},
      {"/big", local, plain,
       "сайт OpenAI прислал вместо установщика Codex файл больше 4 МБ, установка отменена"},
  };
  for (const Case& c : cases) {
    auto got = fetchCodexScript(Context(), *client, server.url(c.path), c.hosts, c.schemes);
    // The "script: " prefix keeps a fetched script apart from an error text, so one string
    // comparison covers both outcomes.
    EXPECT_EQ(got ? "script: " + *got : got.error().text(), c.want) << c.path;
  }
  EXPECT_EQ(elsewhere.requests().size(), 1u);  // followed, and then refused

  std::string closed;
  {
    // The server lives just for this block; its address is kept, and by the time of the fetch
    // nobody answers there.
    testing::HttpServer gone;
    closed = gone.url("/codex/install.ps1");
  }
  auto got = fetchCodexScript(Context(), *client, closed, local, plain);
  ASSERT_FALSE(got);
  EXPECT_EQ(Short(got.error()),
            "нет связи с сайтом OpenAI, откуда ставится Codex, проверьте интернет");
}

}  // namespace
}  // namespace trovane
