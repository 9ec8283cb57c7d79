// Moving Codex chats at scale: 20,000 threads, each with a rollout file whose first line is
// 20 KB and whose chat has turns as a real chat with a reasoning model has them: per turn a
// reasoning item, a tool call with its output and an answer, each of ITEM_BYTES; every other
// reasoning item is sealed for the account (the move takes those out and keeps them), the others
// carry only a summary. The threads are moved to the gateway and back. Prints the time of each
// move, the round trip, the processor time and the process's peak memory, then the times
// and the peak as one JSON object on the last line.
// Usage: trovane-bench-codex-threads [THREADS] [FIRST_LINE_BYTES] [TURNS] [ITEM_BYTES]
// The Codex home is a fresh folder under $TMPDIR (default /tmp), removed at the end: point
// TMPDIR at the file system to measure.
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "codex_fixture.h"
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
  size_t turns = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  size_t itemBytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 2000;
  auto temp = TempFolder::create("trovane-bench-codex-");
  if (!temp) return fail(temp.error());
  std::string home = temp->path().string();

  bench::CodexChats chats{
      .threads = threads, .firstLineBytes = lineBytes, .turns = turns, .itemBytes = itemBytes};
  auto made = bench::makeCodexHome(home, chats);
  if (!made) return fail(made.error());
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

  fmt::print(
      "threads {}, files of {} bytes: first lines of {} bytes, {} turns of 4 items of {} bytes, "
      "{} of them sealed\n",
      threads, made->fileBytes, lineBytes, turns, itemBytes, made->sealed);
  if (there->unsealed != (made->sealed > 0 ? static_cast<int>(threads) : 0))
    return fail(Error(fmt::format("reasoning taken out of {} files", there->unsealed)));
  fmt::print("to the gateway {:.2f} s, back {:.2f} s, round trip {:.2f} s\n",
             seconds(middle - start), seconds(end - middle), seconds(end - start));
  fmt::print("processor time of the round trip {:.2f} s\n", cpu);
  fmt::print("peak memory {} KiB (after building the fixture: {} KiB)\n", peakKiB(), setupPeak);
  fmt::print("{{\"thereS\": {:.2f}, \"backS\": {:.2f}, \"roundTripS\": {:.2f}, \"peakKiB\": {}}}\n",
             seconds(middle - start), seconds(end - middle), seconds(end - start), peakKiB());
  return 0;
}
