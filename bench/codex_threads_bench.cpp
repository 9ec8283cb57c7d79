// Moving Codex chats at scale: 20,000 threads, each with a rollout file whose first line is
// 20 KB and whose chat holds 4 reasoning items of 3 KB sealed for the account, as a real chat
// with a reasoning model has them, moved to the gateway and back (the first move takes the
// reasoning out). Prints the time of each move, the round trip and the process's peak memory.
// Usage: trovane-bench-codex-threads [THREADS] [FIRST_LINE_BYTES] [REASONING_ITEMS]
//        [REASONING_BYTES]
// The Codex home is a fresh folder under $TMPDIR (default /tmp), removed at the end.
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "codex_store.h"
#include "os/files.h"
#include "os/tempdir.h"
#include "tools/codex/codex_threads.h"

using namespace trovane;

namespace {

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Processor time of the whole process (all threads), user and system together: on a shared
// machine this tells the work apart from the wait for a turn on the processor.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

int fail(const Error& err) {
  fmt::print(stderr, "{}\n", err.text());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  size_t lineBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20 * 1024;
  size_t reasoningItems = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  size_t reasoningBytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3000;
  auto temp = TempFolder::create("trovane-bench-codex-");
  if (!temp) return fail(temp.error());
  std::string home = temp->path().string();
  std::string db = joinPath(home, "state_5.sqlite");

  // A first line as long as asked: Codex's session record with long instructions in it.
  std::string padding(lineBytes > 300 ? lineBytes - 300 : 0, 'x');
  // The chat after the first line: a question, then per reasoning item the item and an answer.
  std::string chat =
      "{\"type\":\"turn_context\"}\n" + testing::rolloutMessageLine(1, "user", "Вопрос") + "\n";
  for (size_t n = 0; n < reasoningItems; ++n) {
    int ordinal = static_cast<int>(2 + 2 * n);
    chat += testing::rolloutReasoningLine(ordinal, "gAAAAA" + std::string(reasoningBytes, 'r')) +
            "\n" + testing::rolloutMessageLine(ordinal + 1, "assistant", "Ответ") + "\n";
  }
  std::vector<testing::CodexThread> rows;
  for (size_t i = 0; i < threads; ++i) {
    std::string id = fmt::format("019a{:08x}-0000-7000-8000-{:012x}", i, i);
    std::string rollout = joinPath(home, "rollout-" + id + ".jsonl");
    std::string first = testing::rolloutFirstLine(id, "openai");
    first.insert(first.size() - 2, ",\"instructions\":\"" + padding + "\"");
    if (Status written = writeFile(rollout, first + "\n" + chat); !written)
      return fail(written.error());
    rows.push_back({id, "openai", rollout});
  }
  if (Status made = testing::makeCodexStateDB(db); !made) return fail(made.error());
  if (Status added = testing::addCodexThreads(db, rows); !added) return fail(added.error());
  rows.clear();
  rows.shrink_to_fit();
  long setupPeak = peakKiB();

  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  double cpuStart = cpuSeconds();
  auto start = Clock::now();
  auto there = MoveCodexThreads(home, joinPath(home, "copy-there"), true);
  auto middle = Clock::now();
  if (!there) return fail(there.error());
  auto back = MoveCodexThreads(home, joinPath(home, "copy-back"), false);
  auto end = Clock::now();
  double cpu = cpuSeconds() - cpuStart;
  if (!back) return fail(back.error());
  if (there->moved != static_cast<int>(threads) || back->moved != static_cast<int>(threads) ||
      !there->failed.empty() || !back->failed.empty())
    return fail(Error(fmt::format("moved {} and {}, {} and {} files failed", there->moved,
                                  back->moved, there->failed.size(), back->failed.size())));

  fmt::print("threads {}, first lines of {} bytes, {} reasoning items of {} bytes each\n", threads,
             lineBytes, reasoningItems, reasoningBytes);
  if (there->unsealed != (reasoningItems > 0 ? static_cast<int>(threads) : 0))
    return fail(Error(fmt::format("reasoning taken out of {} files", there->unsealed)));
  fmt::print("to the gateway {:.2f} s, back {:.2f} s, round trip {:.2f} s\n",
             seconds(middle - start), seconds(end - middle), seconds(end - start));
  fmt::print("processor time of the round trip {:.2f} s\n", cpu);
  fmt::print("peak memory {} KiB (after building the fixture: {} KiB)\n", peakKiB(), setupPeak);
  return 0;
}
