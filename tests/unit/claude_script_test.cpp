// Fetching the Claude Code install script from local servers: the fallback to the second
// address, the host, scheme and size rules, and the messages of each failure.
#include "tools/claude/claude_script.h"

#include <gtest/gtest.h>

#include "base/version.h"
#include "http_server.h"
#include "net/url.h"

namespace trovane {
namespace {

using testing::HttpServer;

constexpr std::string_view kLocal[] = {"127.0.0.1"};
constexpr std::string_view kPlain[] = {"http"};  // the local servers speak plain http

class ClaudeScript : public ::testing::Test {
 protected:
  std::shared_ptr<http::Client> client = http::NewClient(http::DownloadClientOptions());
  HttpServer server;

  ErrorOr<std::string> fetch(std::vector<std::string> urls,
                             std::span<const std::string_view> hosts = kLocal,
                             std::span<const std::string_view> schemes = kPlain) {
    std::vector<std::string_view> views(urls.begin(), urls.end());
    return fetchClaudeScript(Context(), *client, views, hosts, schemes);
  }
  std::string text(const ErrorOr<std::string>& got) {
    return got ? "script: " + *got : got.error().text();
  }
};

TEST_F(ClaudeScript, WebPageFromTheFirstAddressFallsThroughToTheSecond) {
  server.reply("GET", "/install.ps1", 200, "\r\n  <!DOCTYPE html><html>…</html>");
  server.reply("GET", "/claude-code-releases/bootstrap.ps1", 200, "  Write-Host ok\n");
  auto got = fetch({server.url("/install.ps1"), server.url("/claude-code-releases/bootstrap.ps1")});
  EXPECT_EQ(text(got), "script:   Write-Host ok\n");  // as read, not trimmed
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("User-Agent"), "trovane-setup/" + programVersion());
}

TEST_F(ClaudeScript, EveryRuleHasItsMessage) {
  HttpServer elsewhere;
  elsewhere.reply("GET", "/s.ps1", 200, "Write-Host elsewhere");
  std::string big(kClaudeScriptLimit + 1, 'a');
  std::string exact(kClaudeScriptLimit, 'a');
  server.reply("GET", "/page", 200, " \n\t");
  server.reply("GET", "/down", 503, "busy");
  server.reply("GET", "/away", 302, "",
               {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/s.ps1"}});
  server.reply("GET", "/big", 200, big);
  server.reply("GET", "/exact", 200, exact);
  server.reply("GET", "/ok", 200, "Write-Host ok");

  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/page", "сайт Anthropic вернул страницу вместо установщика Claude Code"},
      {"/down", "сайт Anthropic ответил ошибкой 503 при скачивании установщика Claude Code"},
      {"/away",
       "установщик Claude Code пришёл с неожиданного адреса localhost, установка отменена"},
      {"/big",
       "сайт Anthropic прислал вместо установщика Claude Code файл больше 4 МБ, установка "
       "отменена"},
  };
  for (const Case& c : cases) {
    auto got = fetch({server.url(c.path)});
    EXPECT_EQ(text(got), c.want) << c.path;
  }
  EXPECT_EQ(fetch({server.url("/exact")})->size(), kClaudeScriptLimit);

  // The production rule takes https only, so a plain http answer is refused.
  auto plain = fetch({server.url("/ok")}, kLocal, kScriptSchemes);
  EXPECT_EQ(text(plain),
            "установщик Claude Code пришёл с неожиданного адреса http://127.0.0.1, установка "
            "отменена");
  // With the production hosts a local server is refused by its host.
  EXPECT_EQ(text(fetch({server.url("/ok")}, kClaudeScriptHosts, kPlain)),
            "установщик Claude Code пришёл с неожиданного адреса 127.0.0.1, установка отменена");
}

// Only real HTML is a web page: a script that opens with a help block is a script.
TEST_F(ClaudeScript, WebPageIsHTMLByContentOrByType) {
  struct Case {
    std::string body;
    http::Headers headers;
    bool page;
  };
  std::vector<Case> cases = {
      {"<#\n.SYNOPSIS\n  Installs Claude Code\n#>\nWrite-Host ok\n", {}, false},
      {"\xEF\xBB\xBF\r\n<# help #>\nWrite-Host ok", {{"Content-Type", "text/plain"}}, false},
      {"<# help #>", {{"Content-Type", "application/octet-stream"}}, false},
      {"<!doctype html><p>portal</p>", {}, true},
      {"\xEF\xBB\xBF \n<HTML><body>Sign in</body></HTML>", {}, true},
      {"\t<Html lang=ru>", {}, true},
      {"Write-Host looks like a script", {{"content-type", " Text/HTML ; charset=utf-8"}}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    server.reply("GET", "/s" + std::to_string(i), 200, cases[i].body, cases[i].headers);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = fetch({server.url("/s" + std::to_string(i))});
    if (cases[i].page)
      EXPECT_EQ(text(got), "сайт Anthropic вернул страницу вместо установщика Claude Code")
          << cases[i].body;
    else
      EXPECT_EQ(text(got), "script: " + cases[i].body);
  }
}

TEST_F(ClaudeScript, NoConnectionAndTheLastFailureWins) {
  std::string closed;
  {
    HttpServer gone;
    closed = gone.url("/install.ps1");
  }
  auto got = fetch({server.url("/missing"), closed});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(Short(got.error()),
            "нет связи с сайтом Anthropic, откуда ставится Claude Code, проверьте интернет");

  auto first = fetch({closed, server.url("/missing")});
  EXPECT_EQ(text(first),
            "сайт Anthropic ответил ошибкой 404 при скачивании установщика Claude Code");
}

TEST_F(ClaudeScript, CancellationStopsAtOnce) {
  server.reply("GET", "/ok", 200, "Write-Host ok");
  Context ctx = Context().withCancel();
  ctx.cancel();
  const std::string ok = server.url("/ok");
  std::vector<std::string_view> urls = {ok};
  auto got = fetchClaudeScript(ctx, *client, urls, kLocal, kPlain);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().same(ErrCancelled())) << got.error().text();
}

TEST(URL, SchemeAndHost) {
  struct Case {
    std::string_view url, scheme, host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://Claude.AI/install.ps1", "https", "claude.ai"},
           {"HTTP://127.0.0.1:8080", "http", "127.0.0.1"},
           {"https://user:pw@storage.googleapis.com:443/x?y#z", "https", "storage.googleapis.com"},
           {"https://evil.example?@claude.ai/", "https", "evil.example"},
           {"http://[::1]:80/", "http", "::1"},
       }) {
    auto parts = http::splitURL(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
  }
  for (std::string_view bad : {"claude.ai/install.ps1", "https://", "://x", "https://:443/"})
    EXPECT_FALSE(http::splitURL(bad)) << bad;
}

}  // namespace
}  // namespace trovane
