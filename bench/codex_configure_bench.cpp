// The console configure of Codex as a user runs it, timed as a whole process against the fake
// gateway: with MOVE_THREADS chats to move to the key (default 1,000), each run in a fresh home;
// then again over STILL_THREADS chats (default 20,000) that an earlier configure moved already,
// where nothing is left to move and no chat's file may be read. Prints the median, least and
// most of RUNS runs each (default 5), then both medians as one JSON object on the last line.
// Usage: trovane-bench-codex-configure [MOVE_THREADS] [STILL_THREADS] [RUNS]
// The program is $TROVANE_SETUP_BIN, else trovane-setup in the bench folder's parent.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codex_fixture.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "subprocess.h"

using namespace trovane;

namespace {

struct Home {
  testing::TempDir home, appData, bin;
  std::string codexHome = joinPath(home.str(), ".codex");
};

struct Timed {
  double ms = 0;
  testing::ProcessResult result;
};

std::string program(const char* argv0) {
  if (const char* bin = std::getenv("TROVANE_SETUP_BIN")) return bin;
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(argv0) : self).parent_path().parent_path() / "trovane-setup";
}

// A home with `threads` chats of the user's subscription and a Codex on PATH.
Status makeHome(Home& h, size_t threads) {
  std::string codex = joinPath(h.bin.str(), "codex");
  std::ofstream(codex) << "#!/bin/sh\nexit 0\n";
  chmod(codex.c_str(), 0755);
  TRY(makeDirAll(h.codexHome, 0700));
  // Small chats: this times the run around the move, the chat move's own bench times the files.
  TRY(bench::makeCodexHome(
      h.codexHome, {.threads = threads, .firstLineBytes = 2000, .turns = 2, .itemBytes = 500}));
  return {};
}

Timed configure(const std::string& bin, const Home& h, const std::string& gateway) {
  std::map<std::string, std::string> env{{"HOME", h.home.str()},
                                         {"APPDATA", h.appData.str()},
                                         {"PATH", h.bin.str() + ":/usr/bin:/bin"}};
  auto start = std::chrono::steady_clock::now();
  Timed out{
      .result = testing::runProcess(
          bin, {"--cli", "--app", "codex", "--api", gateway, "--key", "tr_sk_benchkey123"}, env)};
  out.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return out;
}

struct Spread {
  double median, min, max;
};

Spread spread(std::vector<double> ms) {
  std::ranges::sort(ms);
  size_t n = ms.size();
  return {n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2, ms.front(), ms.back()};
}

int fail(std::string_view what, const testing::ProcessResult& r) {
  fmt::print(stderr, "{}: exit {}\n{}{}", what, r.exitCode, r.out, r.err);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t moving = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  size_t still = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  size_t runs = std::max<size_t>(1, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 5);
  std::string bin = program(argv[0]);
  testing::FakeGateway gateway{
      testing::FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  std::string moved = fmt::format("Старые чаты перенесены на ключ: {} ", moving);

  std::vector<double> first;
  for (size_t i = 0; i < runs; ++i) {
    Home h;
    if (Status made = makeHome(h, moving); !made) {
      fmt::print(stderr, "{}\n", made.error().text());
      return 1;
    }
    Timed t = configure(bin, h, gateway.base());
    if (t.result.exitCode != 0 || t.result.out.find(moved) == std::string::npos)
      return fail("the first configure", t.result);
    first.push_back(t.ms);
  }

  Home h;
  if (Status made = makeHome(h, still); !made) {
    fmt::print(stderr, "{}\n", made.error().text());
    return 1;
  }
  if (Timed t = configure(bin, h, gateway.base()); t.result.exitCode != 0)
    return fail("the configure that moves the chats", t.result);
  std::vector<double> second;
  for (size_t i = 0; i < runs; ++i) {
    Timed t = configure(bin, h, gateway.base());
    if (t.result.exitCode != 0 || t.result.out.find("Переношу") != std::string::npos)
      return fail("the second configure", t.result);
    second.push_back(t.ms);
  }

  Spread a = spread(first), b = spread(second);
  fmt::print("configure with {} chats to move: median {:.0f} ms ({:.0f}–{:.0f}) over {} runs\n",
             moving, a.median, a.min, a.max, runs);
  fmt::print(
      "second configure over {} chats, nothing to move: median {:.0f} ms ({:.0f}–{:.0f}) over {} "
      "runs\n",
      still, b.median, b.min, b.max, runs);
  fmt::print("{{\"configureMs\": {:.0f}, \"secondMs\": {:.0f}}}\n", a.median, b.median);
  return 0;
}
