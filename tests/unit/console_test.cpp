#include "app/console.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

struct Captured {
  std::string out;
  consoleReporter reporter{[this](std::string_view s) { out += s; }};
};

TEST(ConsoleReporter, ProgressThrottle) {
  Captured c;
  for (int pct : {5, 9, 10, 15, 27, 100}) c.reporter.Progress(pct, 100, "Скачиваю");
  EXPECT_EQ(c.out, "  Скачиваю: 10%\n  Скачиваю: 27%\n  Скачиваю: 100%\n");
}

TEST(ConsoleReporter, SecondDownloadPrintsOnlyPastTheMark) {
  Captured c;
  c.reporter.Progress(45, 100, "a");
  c.reporter.Progress(30, 100, "b");  // below the mark: nothing
  c.reporter.Progress(49, 100, "b");  // the mark is 40, the next step 50
  c.reporter.Progress(50, 100, "b");
  c.reporter.Progress(100, 100, "b");
  c.reporter.Progress(100, 100, "b");  // 100 % at most once
  EXPECT_EQ(c.out, "  a: 45%\n  b: 50%\n  b: 100%\n");
}

TEST(ConsoleReporter, IgnoresUnknownTotalsAndFormatsLines) {
  Captured c;
  c.reporter.Progress(500, 0, "сеть");
  c.reporter.Progress(50, -100, "winget");
  c.reporter.Step("Проверяю ключ на сервере…");
  c.reporter.OK("Ключ принят");
  c.reporter.Warn("OpenCode сейчас открыт");
  EXPECT_EQ(c.out, "• Проверяю ключ на сервере…\n  ✓ Ключ принят\n  ! OpenCode сейчас открыт\n");
}

TEST(Lines, Product) {
  Model m{"x", "X"};
  struct Case {
    Lines lines;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{.Claude = {m}}, "Claude"},
      {{.GPT = {m}}, "ChatGPT"},
      {{.Claude = {m}, .GPT = {m}}, "Claude + ChatGPT"},
      {{.Claude = {m}, .GPT = {m}, .Other = {m}}, "Модели по вашему ключу"},
      {{.Other = {m}}, "Модели по вашему ключу"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.lines.Product(), c.want);
}

TEST(Options, AbsentConfirmIsYes) {
  Options opts;
  EXPECT_TRUE(opts.confirm("Закрыть Codex?"));
  opts.Confirm = [](const std::string&) { return false; };
  EXPECT_FALSE(opts.confirm("Закрыть Codex?"));
}

}  // namespace
}  // namespace trovane
