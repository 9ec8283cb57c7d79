// The console configure killed with SIGKILL at many moments of its run, for OpenCode, Codex with
// chats to move and Claude Code. Whenever the run dies, every file it touches must be whole (the
// old or the new content), every backup record must read, the chat database must be sound, no
// process it started may stay behind, and a configure and a restore afterwards must bring back
// exactly what the user had.
//
// TROVANE_KILL_POINTS sets the kill points per target (10 unless set; bench/killtest.sh runs
// many more); TROVANE_KILL_SEED repeats the random part of an earlier run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "codex_store.h"
#include "fake_gateway.h"
#include "os/files.h"
#include "os/sqlite.h"
#include "setup/backup.h"
#include "subprocess.h"
#include "tools/codex/codex_threads.h"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// A file's content; nothing when there is no file.
using Bytes = std::optional<std::string>;

Bytes readBytes(const std::string& path) {
  ErrorOr<std::string> data = readFile(path);
  if (data) return *data;
  if (Is(data.error(), ErrNotExist())) return std::nullopt;
  return "\x01unreadable: " + data.error().text();  // matches neither the old nor the new file
}

// A file for a failure message: long ones by their first line, which is where they differ here.
std::string describe(const Bytes& b) {
  if (!b) return "(no file)";
  return b->size() > 400 ? b->substr(0, std::min<size_t>(b->find('\n'), 400)) + "…" : *b;
}

// Whether a file holds `want`, with both shown in short when not.
::testing::AssertionResult sameFile(const std::string& path, const Bytes& now, const Bytes& want) {
  if (now == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " holds:\n"
                                       << describe(now) << "\nexpected:\n"
                                       << describe(want);
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Starts the program with output dropped and leaves it running. It stays in this process's
// group: it is killed by its own PID only.
pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int collect(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
  return status;
}

// The processes whose parent is this one. While this process is a subreaper, whatever a killed
// run started and left behind lands here.
std::vector<pid_t> ourChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, ::isdigit)) continue;
    Bytes stat = readBytes("/proc/" + name + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid …": the name may hold spaces and parentheses, so read after the last
    // ")".
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      out.push_back(std::stoi(name));
  }
  return out;
}

// A process's name and command line, for a message.
std::string describeProcess(pid_t pid) {
  std::string cmdline = readBytes(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  std::ranges::replace(cmdline, '\0', ' ');
  std::string comm = readBytes(fmt::format("/proc/{}/comm", pid)).value_or("");
  if (comm.ends_with('\n')) comm.pop_back();
  return comm + ": " + cmdline;
}

// Whether an orphan handed to us ends within a moment on its own (a helper bound to its
// parent's life, such as the sanitizer's tracer, dies with it); it is collected then.
bool endsByItself(pid_t pid) {
  for (auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG | __WALL);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Makes this process the one that orphans of its children are handed to, for one test.
class Subreaper {
 public:
  Subreaper() : on_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool on() const { return on_; }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

 private:
  bool on_;
};

// Where a kill landed, judged from what it left.
enum class Landing { before, insideWrite, between, after, finished };
constexpr const char* kLandingNames[] = {"before the first change", "inside a write",
                                         "between writes", "after the last change",
                                         "after the run ended"};

struct Target {
  std::string app;                               // --app, and the backup area's name
  std::string config;                            // the settings file, kept in the backup store
  std::vector<std::string> alsoRestored;         // more files a restore brings back (rollout files)
  std::vector<std::string> alsoWritten;          // files the run writes that no restore puts back
  std::string db;                                // Codex's state database, or empty
  std::string codexHome;                         // where the record of moved threads is, or empty
  std::map<std::string, std::string> rolloutOf;  // thread id -> its rollout file
  // Thread id -> the lines of its rollout file that are sealed for the old account, which a move
  // takes out and must keep in a backup before the file changes.
  std::map<std::string, std::vector<std::string>> sealedOf;
  std::function<void()> populate;  // the user's files before the first configure
};

class KillTest : public ::testing::Test {
 protected:
  TempDir root;
  std::string home = joinPath(root.str(), "home");
  std::string appData = joinPath(root.str(), "appdata");
  std::string bin = joinPath(root.str(), "bin");
  std::string stateDir = joinPath(appData, "trovane-setup");
  FakeGateway gateway{FakeGatewayOptions{.models = {"claude-sonnet-4-6", "gpt-6-luna"}}};
  const std::string key = "tr_sk_killtest123";

  std::map<std::string, std::string> env() const {
    return {{"HOME", home}, {"APPDATA", appData}, {"PATH", bin + ":/usr/bin:/bin"}};
  }
  std::vector<std::string> configureArgs(const Target& t) const {
    return {"--cli", "--app", t.app, "--api", gateway.base(), "--key", key};
  }

  static void writeProgram(const std::string& path) {
    ASSERT_TRUE(makeDirAll(dirName(path), 0755));
    ASSERT_TRUE(writeFile(path, "#!/bin/sh\nexit 0\n", 0755));
  }

  // Every run starts from the same paths, so that the files it writes (some name the home
  // folder) compare byte for byte with those of the uninterrupted run.
  void reset(const Target& t) {
    for (const std::string& dir : {home, appData, bin}) ASSERT_TRUE(removeAll(dir));
    ASSERT_TRUE(makeDirAll(home, 0700));
    ASSERT_TRUE(makeDirAll(bin, 0755));
    t.populate();
  }

  std::vector<std::string> watched(const Target& t) const {
    std::vector<std::string> all{t.config};
    all.insert(all.end(), t.alsoRestored.begin(), t.alsoRestored.end());
    all.insert(all.end(), t.alsoWritten.begin(), t.alsoWritten.end());
    return all;
  }

  // The files and the threads' providers.
  struct State {
    std::map<std::string, Bytes> files;
    std::map<std::string, std::optional<std::string>> providers;
    Bytes record;  // the record of moved threads
  };
  State capture(const Target& t) const {
    State s;
    for (const std::string& path : watched(t)) s.files[path] = readBytes(path);
    if (!t.codexHome.empty()) s.record = readBytes(movedThreadsFile(t.codexHome));
    if (!t.db.empty()) {
      auto read = readCodexProviders(t.db);
      EXPECT_TRUE(read.has_value()) << read.error().text();
      if (read) {
        EXPECT_TRUE(read->titlesKept);
        s.providers = read->byId;
      }
    }
    return s;
  }

  // What a killed writer may leave: temporary files of an atomic write, a rollback journal of
  // an unfinished transaction, a snapshot or reserve folder without its manifest.
  std::vector<std::string> leftovers() const {
    static const std::regex temporary(R"(\..+\.tmp-[0-9]+)");
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string path = it->path().string();
      if (std::regex_match(name, temporary) || name.ends_with("-journal")) out.push_back(path);
    }
    fs::path backups = fs::path(stateDir) / "backups";
    for (const auto& area : fs::directory_iterator(backups, ec)) {
      for (const auto& dir : fs::directory_iterator(area.path(), ec)) {
        std::string name = dir.path().filename().string();
        bool snapshot = !name.empty() && std::isdigit(static_cast<unsigned char>(name[0]));
        if ((snapshot || name == "reserve") && dir.is_directory() &&
            !fs::exists(dir.path() / "manifest.json"))
          out.push_back(dir.path().string());
      }
    }
    return out;
  }

  // Every record the backup store holds reads; a first-backup pointer leads to the user's
  // original settings file.
  void expectBackupsSound(const Target& t, const Bytes& original) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(stateDir) / "backups", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name != "manifest.json" && name != "providers.json") continue;
      std::string path = it->path().string();
      Bytes data = readBytes(path);
      ASSERT_TRUE(data.has_value()) << path;
      bool inReserve = it->path().parent_path().filename() == "reserve";
      if (name == "manifest.json" && !inReserve) {
        auto manifest = backupManifest::decode(*data);
        EXPECT_TRUE(manifest.has_value()) << path << ": " << manifest.error().text() << "\n"
                                          << *data;
      } else {
        auto parsed = json::parse(*data);
        EXPECT_TRUE(parsed.has_value() && parsed->isObject()) << path << "\n" << *data;
      }
    }
    if (!fs::exists(joinPath(backupArea(stateDir, t.app), "original"))) return;
    auto first = OriginalFile(stateDir, t.app, t.config);
    ASSERT_TRUE(first.has_value()) << "the first backup is lost: " << first.error().text();
    EXPECT_EQ(first->existed, original.has_value());
    EXPECT_EQ(first->data, original.value_or(""));
  }

  static std::string integrity(const std::string& db) {
    auto opened = sqlite::Database::open(db, std::chrono::milliseconds(0));
    if (!opened) return opened.error().text();
    auto stmt = opened->prepare("PRAGMA integrity_check");
    if (!stmt) return stmt.error().text();
    auto row = stmt->step();
    if (!row) return row.error().text();
    return *row ? stmt->text(0).value_or("NULL") : "no answer";
  }

  // The record of moved threads after a kill, passed through a state of its own between the
  // database's commit and the rollout files: whole, naming every thread the database has moved
  // (so a restore can send it back), and naming pending every rollout file that is still old
  // while its thread has moved (so the next run mends it).
  void expectRecordAgrees(const Target& t, const State& older, const State& newer) const {
    if (t.codexHome.empty()) return;
    Bytes data = readBytes(movedThreadsFile(t.codexHome));
    if (data) {
      auto parsed = json::parse(*data);
      ASSERT_TRUE(parsed.has_value() && parsed->isObject()) << describe(data);
    }
    ThreadRecord record = readThreadRecord(t.codexHome);
    auto now = readCodexProviders(t.db);
    ASSERT_TRUE(now.has_value());
    for (const auto& [id, was] : older.providers) {
      if (now->byId[id] == was) continue;
      EXPECT_TRUE(record.moved.contains(id)) << "thread " << id << " moved but is not recorded";
      auto file = t.rolloutOf.find(id);
      if (file == t.rolloutOf.end() || older.files.at(file->second) == newer.files.at(file->second))
        continue;
      if (readBytes(file->second) == older.files.at(file->second)) {
        EXPECT_TRUE(record.pending.contains(id))
            << "thread " << id << " moved, its file did not and is not pending";
      }
    }
  }

  // Every rollout file that lost its sealed lines has them in a backup: nothing is lost.
  void expectSealedLinesKept(const Target& t, const State& older, const State& newer) const {
    for (const auto& [id, sealed] : t.sealedOf) {
      const std::string& file = t.rolloutOf.at(id);
      if (readBytes(file) == older.files.at(file) || older.files.at(file) == newer.files.at(file))
        continue;
      std::set<std::string> kept;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(fs::path(stateDir) / "backups", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != id + ".jsonl" ||
            it->path().parent_path().filename() != "rollout-lines")
          continue;
        std::string records = readBytes(it->path().string()).value_or("");
        for (std::string_view line : splitOn(records, '\n')) {
          auto record = json::parse(line);
          if (record && record->getString("thread") == id) kept.insert(record->getString("text"));
        }
      }
      for (const std::string& line : sealed)
        EXPECT_TRUE(kept.contains(line))
            << "thread " << id << " lost a sealed line: " << line.substr(0, 80);
    }
  }

  // The state after a kill against the old and the new one; gives where the kill landed.
  Landing judge(const Target& t, const State& older, const State& newer, bool killed) {
    std::vector<std::string> left = leftovers();  // before anything opens the database
    int changed = 0, kept = 0;
    for (const std::string& path : watched(t)) {
      Bytes now = readBytes(path);
      const Bytes& was = older.files.at(path);
      const Bytes& will = newer.files.at(path);
      EXPECT_TRUE(now == was || now == will) << path << " is neither the old nor the new file:\n"
                                             << describe(now) << "\nold:\n"
                                             << describe(was) << "\nnew:\n"
                                             << describe(will);
      if (was == will) continue;
      if (now == will) ++changed;
      if (now == was) ++kept;
    }
    if (!t.db.empty()) {
      EXPECT_EQ(integrity(t.db), "ok");
      auto read = readCodexProviders(t.db);
      EXPECT_TRUE(read.has_value()) << read.error().text();
      if (read) {
        EXPECT_TRUE(read->titlesKept);
        EXPECT_EQ(read->byId.size(), older.providers.size());
        for (const auto& [id, was] : older.providers) {
          const auto& now = read->byId[id];
          const auto& will = newer.providers.at(id);
          EXPECT_TRUE(now == was || now == will) << "thread " << id << ": " << now.value_or("NULL");
          if (was == will) continue;
          if (now == will) ++changed;
          if (now == was) ++kept;
        }
      }
    }
    expectRecordAgrees(t, older, newer);
    expectSealedLinesKept(t, older, newer);
    expectBackupsSound(t, older.files.at(t.config));
    if (!killed) return Landing::finished;
    if (!left.empty()) return Landing::insideWrite;
    if (changed == 0) return Landing::before;
    return kept == 0 ? Landing::after : Landing::between;
  }

  // After a kill: a configure that runs to its end writes what an uninterrupted one writes, and a
  // restore then brings back the user's files and chats as they were.
  void expectRecovery(const Target& t, const State& older, const State& newer) {
    ProcessResult again = runProcess(programPath(), configureArgs(t), env());
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    State configured = capture(t);
    for (const auto& [path, want] : newer.files)
      EXPECT_TRUE(sameFile(path, configured.files.at(path), want)) << "after a configure";
    EXPECT_EQ(configured.providers, newer.providers);
    if (!t.codexHome.empty()) {
      EXPECT_TRUE(sameFile(movedThreadsFile(t.codexHome), configured.record, newer.record))
          << "after a configure";
    }

    ProcessResult restored =
        runProcess(programPath(), {"--cli", "--app", t.app, "--restore"}, env());
    ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    State back = capture(t);
    EXPECT_TRUE(sameFile(t.config, back.files.at(t.config), older.files.at(t.config)));
    for (const std::string& path : t.alsoRestored)
      EXPECT_TRUE(sameFile(path, back.files.at(path), older.files.at(path))) << "after a restore";
    EXPECT_EQ(back.providers, older.providers);
  }

  void killAtManyPoints(const Target& t) {
    Subreaper subreaper;
    ASSERT_TRUE(subreaper.on()) << "without it, what a killed run leaves behind goes unseen";
    // The uninterrupted runs: the new content, and how long a run takes here and now.
    std::vector<Micros> took;
    State older, newer;
    for (int run = 0; run < 4; ++run) {
      reset(t);
      if (run == 0) older = capture(t);
      if (run == 0) {
        ProcessResult r = runProcess(programPath(), configureArgs(t), env());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        newer = capture(t);
        continue;
      }
      // Timed the way the killed runs start, output dropped.
      auto start = Clock::now();
      int status = collect(spawnQuiet(programPath(), configureArgs(t), env()));
      took.push_back(std::chrono::duration_cast<Micros>(Clock::now() - start));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_NE(older.files.at(t.config), newer.files.at(t.config));
    std::ranges::sort(took);
    Micros length = took[1];  // the median of three

    int points = std::max(2, envInt("TROVANE_KILL_POINTS", 10));
    unsigned seed = static_cast<unsigned>(envInt("TROVANE_KILL_SEED", 0));
    if (seed == 0) seed = std::random_device{}();
    std::mt19937 rng(seed);
    // Most points spread evenly over the run, each moved at random within its share; the rest
    // anywhere in it.
    int spread = points - std::max(1, points / 5);
    Micros span = length + length / 20;
    std::vector<Micros> delays;
    for (int i = 0; i < points; ++i) {
      double share = static_cast<double>(span.count()) / spread;
      std::uniform_real_distribution<double> within(0, i < spread ? share : span.count());
      delays.push_back(Micros(static_cast<long>((i < spread ? i * share : 0) + within(rng))));
    }

    int landed[5] = {};
    std::vector<std::string> strays;
    int temporaries = 0;
    for (size_t i = 0; i < delays.size() && !HasFailure(); ++i) {
      SCOPED_TRACE(fmt::format("{}: kill {} of {} at {} us of {} us (seed {})", t.app, i + 1,
                               delays.size(), delays[i].count(), length.count(), seed));
      reset(t);
      pid_t pid = spawnQuiet(programPath(), configureArgs(t), env());
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_until(Clock::now() + delays[i]);
      // A run that has ended but is not collected yet still holds its PID.
      kill(pid, SIGKILL);
      int status = collect(pid);
      bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      for (pid_t orphan : ourChildren()) {
        if (endsByItself(orphan)) continue;
        strays.push_back(
            fmt::format("{} ({}, after kill {})", orphan, describeProcess(orphan), i + 1));
        kill(orphan, SIGKILL);
        collect(orphan);
      }
      for (const std::string& path : leftovers())
        temporaries += fs::path(path).filename().string().starts_with(".");
      ++landed[static_cast<int>(judge(t, older, newer, killed))];
      expectRecovery(t, older, newer);
    }
    EXPECT_TRUE(strays.empty()) << "processes left behind by killed runs: "
                                << fmt::format("{}", fmt::join(strays, "; "));

    std::string counts;
    for (int k = 0; k < 5; ++k)
      counts += fmt::format("{}{} {}", k ? ", " : "", kLandingNames[k], landed[k]);
    fmt::print("{}: {} kill points over a run of {} ms (seed {}): {}; temporary files left {}\n",
               t.app, delays.size(), length.count() / 1000.0, seed, counts, temporaries);
  }
};

TEST_F(KillTest, OpenCode) {
  std::string config = joinPath(home, ".config/opencode/opencode.json");
  killAtManyPoints(Target{
      .app = "opencode",
      .config = config,
      .populate =
          [&] {
            writeProgram(joinPath(home, ".opencode/bin/opencode"));
            ASSERT_TRUE(WriteFileAtomic(
                config, "{\n  // mine\n  \"theme\": \"dark\",\n  \"share\": \"disabled\",\n}\n"));
          },
  });
}

TEST_F(KillTest, CodexWithChats) {
  std::string codexHome = joinPath(home, ".codex");
  std::string sessions = joinPath(codexHome, "sessions/2026/01/01");
  std::vector<CodexThread> threads;
  std::vector<std::string> rollouts, sealedRollouts;
  std::map<std::string, std::string> rolloutOf;
  std::map<std::string, std::vector<std::string>> sealedOf;
  // Enough threads and long enough transcripts that a kill can land among the chat files. Every
  // other one holds sealed reasoning (one of them compacted history too), which the move takes
  // out for good: a restore gives those files back without it.
  for (int i = 1; i <= 12; ++i) {
    std::string id = fmt::format("t{:02}", i);
    std::string provider = i == 12 ? "trovane" : i % 3 ? "openai" : "azure";
    threads.push_back({id, provider, joinPath(sessions, id + ".jsonl")});
    bool sealed = i % 2 == 1 && i != 11;
    (sealed ? sealedRollouts : rollouts).push_back(joinPath(sessions, id + ".jsonl"));
    rolloutOf.emplace(id, joinPath(sessions, id + ".jsonl"));
    if (!sealed) continue;
    for (int n = 1; n <= 400; n += 80)
      sealedOf[id].push_back(rolloutReasoningLine(n, "gAAAAA" + std::string(3000, 'r')));
    if (i == 5) sealedOf[id].push_back(rolloutCompactedLine(401, "Вопрос", "gAAAAAcompacted"));
  }
  threads.push_back({"t13", std::nullopt, joinPath(sessions, "t13.jsonl")});
  std::string db = joinPath(codexHome, "state_5.sqlite");
  killAtManyPoints(Target{
      .app = "codex",
      .config = joinPath(codexHome, "config.toml"),
      .alsoRestored = rollouts,
      .alsoWritten = sealedRollouts,
      .db = db,
      .codexHome = codexHome,
      .rolloutOf = rolloutOf,
      .sealedOf = sealedOf,
      .populate =
          [&] {
            writeProgram(joinPath(bin, "codex"));
            ASSERT_TRUE(makeDirAll(sessions, 0700));
            ASSERT_TRUE(writeFile(joinPath(codexHome, "config.toml"),
                                  "model = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\"\n"));
            ASSERT_TRUE(makeCodexStateDB(db));
            ASSERT_TRUE(addCodexThreads(db, threads));
            for (const CodexThread& th : threads) {
              std::string body = rolloutFirstLine(th.id, th.provider.value_or("openai")) + "\n";
              auto sealed = sealedOf.find(th.id);
              size_t next = 0;
              for (int line = 0; line < 400; ++line) {
                if (sealed != sealedOf.end() && line % 80 == 0 && next < sealed->second.size())
                  body += sealed->second[next++] + "\n";
                body += fmt::format(
                    "{{\"type\":\"event_msg\",\"payload\":{{\"n\":{},\"text\":\"{}\"}}}}\n", line,
                    std::string(200, 'x'));
              }
              if (sealed != sealedOf.end())
                for (; next < sealed->second.size(); ++next) body += sealed->second[next] + "\n";
              ASSERT_TRUE(writeFile(*th.rollout, body));
            }
          },
  });
}

TEST_F(KillTest, ClaudeCode) {
  std::string settings = joinPath(home, ".claude/settings.json");
  std::string state = joinPath(home, ".claude.json");
  killAtManyPoints(Target{
      .app = "claude",
      .config = settings,
      .alsoWritten = {state},
      .populate =
          [&] {
            writeProgram(joinPath(home, ".local/bin/claude"));
            ASSERT_TRUE(WriteFileAtomic(
                settings, "{\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"model\": \"opus\"\n}\n"));
            ASSERT_TRUE(WriteFileAtomic(state, "{\n  \"numStartups\": 3\n}\n"));
          },
  });
}

}  // namespace
}  // namespace trovane::testing

namespace trovane::testing {
namespace {

// The backup store's own records under a killed writer: a snapshot loop (each one the first
// backup again) killed at random moments leaves every manifest and the pointer whole or absent.
TEST(BackupStoreKilled, RecordsStayWholeOrAbsent) {
  TempDir dir;
  std::string state = joinPath(dir.str(), "state");
  std::string settings = joinPath(dir.str(), "settings.json");
  ASSERT_TRUE(writeFile(settings, "{\"theme\": \"dark\"}\n"));
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(removeAll(state));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        if (!ForgetOriginal(state, "opencode") || !Snapshot(state, "opencode", "setup", {settings}))
          _exit(3);
      }
    }
    std::this_thread::sleep_for(Micros(2000 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = collect(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    std::string area = backupArea(state, "opencode");
    std::error_code ec;
    for (const auto& snap : fs::directory_iterator(area, ec)) {
      Bytes manifest = readBytes((snap.path() / "manifest.json").string());
      if (!snap.is_directory() || !manifest) continue;
      auto decoded = backupManifest::decode(*manifest);
      EXPECT_TRUE(decoded.has_value()) << snap.path() << ": " << describe(manifest);
    }
    if (fs::exists(joinPath(area, "original"))) {
      auto first = OriginalFile(state, "opencode", settings);
      EXPECT_TRUE(first.has_value()) << "round " << round << ": " << first.error().text() << " "
                                     << describe(readBytes(joinPath(area, "original")));
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace trovane::testing
