#include "setup/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/text.h"
#include "base/timefmt.h"
#include "os/files.h"
#include "subprocess.h"

namespace trovane {
namespace {

using testing::TempDir;

constexpr std::string_view kNoBackup = "резервной копии нет: программа ещё ничего не меняла";

class Backup : public ::testing::Test {
 protected:
  // Cyrillic components catch paths that go through a narrow code page on Windows.
  std::string state() const { return joinPath(tmp_.str(), "Состояние"); }
  std::string home(std::string_view rel) const {
    return joinPath(joinPath(tmp_.str(), "Дом Иван"), rel);
  }
  std::string area() const { return backupArea(state(), "opencode"); }
  std::string pointer() const { return joinPath(area(), "original"); }

  void put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(WriteFileAtomic(path, data));
  }
  ErrorOr<std::string> snapshot(std::string_view reason, const std::vector<std::string>& paths) {
    return Snapshot(state(), "opencode", reason, paths);
  }
  backupManifest manifest(std::string_view dir) const {
    ErrorOr<backupManifest> m = backupManifest::decode(*readFile(joinPath(dir, "manifest.json")));
    EXPECT_TRUE(m.has_value());
    return m.value_or(backupManifest{});
  }
  std::set<std::string> snapshotNames() const {
    std::set<std::string> out;
    if (!isDir(area())) return out;
    for (const auto& e : std::filesystem::directory_iterator(pathFromUTF8(area())))
      if (e.is_directory()) out.insert(pathToUTF8(e.path().filename()));
    return out;
  }

  TempDir tmp_;
};

TEST_F(Backup, SnapshotManifestCopiesAndPointer) {
  std::string a = home("one/settings.json"), b = home("two/settings.json"),
              none = home("opencode.jsonc");
  put(a, "A <&>");
  put(b, "B");
  ErrorOr<std::string> dir = snapshot("setup", {a, b, none});
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  EXPECT_TRUE(std::regex_match(baseName(*dir), std::regex(R"(\d{8}-\d{6})"))) << *dir;

  // Files of the same name from two folders are kept apart by their index.
  EXPECT_EQ(readFile(joinPath(*dir, "0-settings.json")), "A <&>");
  EXPECT_EQ(readFile(joinPath(*dir, "1-settings.json")), "B");
  EXPECT_FALSE(statPath(joinPath(*dir, "2-opencode.jsonc")).has_value());

  // Members in declaration order, "copy" only for files that existed, "<>&" escaped.
  std::string text = *readFile(joinPath(*dir, "manifest.json"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"re(\{\n  "created": "([^"]+)",\n  "reason": "setup",\n  "files": \[\n([\s\S]*)\n  \]\n\})re")))
      << text;
  EXPECT_TRUE(std::regex_match(
      m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << m[1];
  std::string expectedFiles = fmt::format(
      "    {{\n      \"path\": {},\n      \"existed\": true,\n      \"copy\": "
      "\"0-settings.json\"\n    }},\n"
      "    {{\n      \"path\": {},\n      \"existed\": true,\n      \"copy\": "
      "\"1-settings.json\"\n    }},\n"
      "    {{\n      \"path\": {},\n      \"existed\": false\n    }}",
      json::writeRecord(a), json::writeRecord(b), json::writeRecord(none));
  EXPECT_EQ(m[2].str(), expectedFiles);

  EXPECT_EQ(readFile(pointer()), baseName(*dir));
  EXPECT_EQ(originalDir(state(), "opencode"), *dir);
#ifndef _WIN32
  using std::filesystem::perms;
  auto mode = [](const std::string& p) {
    return std::filesystem::status(pathFromUTF8(p)).permissions() & perms::all;
  };
  EXPECT_EQ(mode(area()), perms::owner_all);
  EXPECT_EQ(mode(*dir), perms::owner_all);
  for (const char* f : {"0-settings.json", "manifest.json"})
    EXPECT_EQ(mode(joinPath(*dir, f)), perms::owner_read | perms::owner_write) << f;
  EXPECT_EQ(mode(pointer()), perms::owner_read | perms::owner_write);
#endif
}

TEST_F(Backup, EmptyFileListIsNull) {
  ErrorOr<std::string> dir = snapshot("switch", {});
  ASSERT_TRUE(dir.has_value());
  EXPECT_NE(readFile(joinPath(*dir, "manifest.json"))->find("\"files\": null"), std::string::npos);
  EXPECT_FALSE(statPath(pointer()).has_value());  // only "setup" records the first backup
}

TEST_F(Backup, SnapshotsInOneSecondGetSuffixes) {
  // Retried when the clock ticks between the calls.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string stamp = localTimeStamp();
    std::string dirs[3];
    for (auto& d : dirs) d = baseName(newSnapshotDir(area()).value());
    if (localTimeStamp() != stamp) continue;
    EXPECT_EQ(dirs[0], stamp);
    EXPECT_EQ(dirs[1], stamp + "-2");
    EXPECT_EQ(dirs[2], stamp + "-3");
    return;
  }
  FAIL() << "the clock kept ticking";
}

TEST_F(Backup, LaterSnapshotsDoNotMoveThePointer) {
  std::string file = home("opencode.json");
  put(file, "first");
  std::string first = snapshot("setup", {file}).value();
  put(file, "second");
  std::string second = snapshot("setup", {file}).value();
  ASSERT_NE(first, second);
  EXPECT_EQ(readFile(pointer()), baseName(first));
  EXPECT_EQ(originalDir(state(), "opencode"), first);

  ErrorOr<OriginalContent> orig = OriginalFile(state(), "opencode", file);
  ASSERT_TRUE(orig.has_value());
  EXPECT_TRUE(orig->existed);
  EXPECT_EQ(orig->data, "first");
}

TEST_F(Backup, OriginalFile) {
  std::string file = home("settings.json"), none = home("absent.json");
  put(file, "old");
  ASSERT_TRUE(snapshot("setup", {file, none}));

  ErrorOr<OriginalContent> absent = OriginalFile(state(), "opencode", none);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->existed);
  EXPECT_EQ(absent->data, "");

  ErrorOr<OriginalContent> unknown = OriginalFile(state(), "opencode", home("other.json"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "в резервной копии нет файла " + home("other.json"));

  ErrorOr<OriginalContent> otherApp = OriginalFile(state(), "codex", file);
  ASSERT_FALSE(otherApp.has_value());
  EXPECT_EQ(otherApp.error().text(), kNoBackup);
}

TEST_F(Backup, RestorePutsBackAndDeletes) {
  std::string kept = home("settings.json"), created = home("new/config.toml"),
              neverMade = home("never.json");
  put(kept, "original");
  std::string first = snapshot("setup", {kept, created, neverMade}).value();
  put(kept, "changed");
  put(created, "made by us");

  RestoreOutcome out = Restore(state(), "opencode");
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.Restored, std::vector<std::string>{kept});
  EXPECT_EQ(out.result.Removed, std::vector<std::string>{created});  // never.json: not listed
  EXPECT_EQ(readFile(kept), "original");
  EXPECT_TRUE(Is(statPath(created).error(), ErrNotExist()));

  // The state just before the restore is kept in a snapshot of its own.
  ASSERT_NE(out.result.Saved, first);
  backupManifest saved = manifest(out.result.Saved);
  EXPECT_EQ(saved.reason, "before-restore");
  ASSERT_EQ(saved.files.size(), 3u);
  EXPECT_EQ(readFile(joinPath(out.result.Saved, saved.files[0].copy)), "changed");
  EXPECT_EQ(readFile(joinPath(out.result.Saved, saved.files[1].copy)), "made by us");
  EXPECT_FALSE(saved.files[2].existed);

  // The pointer is gone; the next configure records a new first backup.
  EXPECT_FALSE(originalDir(state(), "opencode").has_value());
  EXPECT_EQ(Restore(state(), "opencode").err->text(), kNoBackup);
  std::string next = snapshot("setup", {kept}).value();
  EXPECT_EQ(originalDir(state(), "opencode"), next);
}

TEST_F(Backup, NoBackupToRestore) {
  RestoreOutcome out = Restore(state(), "opencode");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), kNoBackup);
  EXPECT_EQ(Short(*out.err), kNoBackup);
  EXPECT_TRUE(snapshotNames().empty());  // no snapshot is taken

  // A pointer whose folder lacks its manifest counts as no backup.
  ASSERT_TRUE(makeDirAll(joinPath(area(), "20240101-120000"), 0700));
  ASSERT_TRUE(writeFile(pointer(), " 20240101-120000\n"));
  EXPECT_FALSE(originalDir(state(), "opencode").has_value());
  out = Restore(state(), "opencode");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), kNoBackup);
  EXPECT_EQ(snapshotNames(), std::set<std::string>{"20240101-120000"});
  EXPECT_EQ(OriginalFile(state(), "opencode", home("x")).error().text(), kNoBackup);

  // White space around the name is ignored once the manifest is there.
  ASSERT_TRUE(writeJSONFile(joinPath(area(), "20240101-120000/manifest.json"),
                            backupManifest{.reason = "setup"}.toRecord()));
  EXPECT_EQ(originalDir(state(), "opencode"), joinPath(area(), "20240101-120000"));

  EXPECT_TRUE(ForgetOriginal(state(), "opencode"));
  EXPECT_TRUE(ForgetOriginal(state(), "opencode"));  // a missing pointer is fine
  EXPECT_FALSE(originalDir(state(), "opencode").has_value());
}

TEST_F(Backup, FailedRestoreKeepsWhatItDidAndThePointer) {
  std::string a = home("a.json"), b = home("b.json");
  put(a, "a1");
  put(b, "b1");
  std::string first = snapshot("setup", {a, b}).value();
  put(a, "a2");
  put(b, "b2");
  ASSERT_TRUE(removeFile(joinPath(first, "1-b.json")));

  RestoreOutcome out = Restore(state(), "opencode");
  ASSERT_TRUE(out.err);
  // What is missing is part of the message.
  EXPECT_TRUE(Short(*out.err).starts_with("резервная копия повреждена: ")) << Short(*out.err);
  EXPECT_NE(Short(*out.err).find("1-b.json"), std::string::npos) << Short(*out.err);
  EXPECT_EQ(out.result.Restored, std::vector<std::string>{a});
  EXPECT_FALSE(out.result.Saved.empty());
  EXPECT_EQ(readFile(a), "a1");
  EXPECT_EQ(readFile(b), "b2");
  EXPECT_EQ(originalDir(state(), "opencode"), first);  // the restore can be repeated
}

TEST_F(Backup, DamagedManifest) {
  struct Case {
    std::string name, manifest;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"files not a list", R"({"files": {}})"},
      {"entry not an object", R"({"files": [1]})"},
      {"existed not a bool", R"({"files": [{"path": "p", "existed": "yes"}]})"},
      {"entry without a path", R"({"files": [{"existed": false}]})"},
      {"copy missing", R"({"files": [{"path": "p", "existed": true}]})"},
      {"copy outside the snapshot",
       R"({"files": [{"path": "p", "existed": true, "copy": "../x"}]})"},
  };
  std::string dir = joinPath(area(), "20240101-120000");
  ASSERT_TRUE(makeDirAll(dir, 0700));
  ASSERT_TRUE(writeFile(pointer(), "20240101-120000"));
  for (const auto& c : cases) {
    EXPECT_FALSE(backupManifest::decode(c.manifest).has_value()) << c.name;
    ASSERT_TRUE(writeFile(joinPath(dir, "manifest.json"), c.manifest));
    RestoreOutcome out = Restore(state(), "opencode");
    ASSERT_TRUE(out.err) << c.name;
    EXPECT_TRUE(Short(*out.err).starts_with("резервная копия повреждена: "))
        << c.name << ": " << Short(*out.err);
    EXPECT_TRUE(out.result.Saved.empty()) << c.name;  // nothing touched
    EXPECT_TRUE(Short(OriginalFile(state(), "opencode", "p").error())
                    .starts_with("резервная копия повреждена: "))
        << c.name;
  }
}

// What the program last wrote counts only while nobody else changed the file since the first
// backup; the note lives in the first-backup folder and goes with it.
TEST_F(Backup, OnlyOurWritesSinceTheFirstBackup) {
  std::string file = home("config.toml"), created = home("new.toml");
  auto ours = [&](std::string_view path, std::optional<std::string> now) {
    return OnlyOurWrites(state(), "opencode", path, now);
  };
  // The program writes W1 over the original, then W2 over W1: both are its own.
  put(file, "O");
  ASSERT_TRUE(snapshot("setup", {file, created}));
  ASSERT_TRUE(NoteWrite(state(), "opencode", file, "O", "W1"));
  EXPECT_TRUE(ours(file, "W1"));
  EXPECT_FALSE(ours(file, "W1 "));
  EXPECT_FALSE(ours(file, std::nullopt));
  ASSERT_TRUE(snapshot("setup", {file}));
  ASSERT_TRUE(NoteWrite(state(), "opencode", file, "W1", "W2"));
  EXPECT_TRUE(ours(file, "W2"));
  EXPECT_FALSE(ours(file, "W1"));

  // A file the program created: no file before counts as the original.
  ASSERT_TRUE(NoteWrite(state(), "opencode", created, std::nullopt, "N"));
  EXPECT_TRUE(ours(created, "N"));

  // The user changed it in between: what the program writes over that is not only its own,
  // and the others' notes stay.
  ASSERT_TRUE(NoteWrite(state(), "opencode", file, "W2 edited", "W3"));
  EXPECT_FALSE(ours(file, "W3"));
  EXPECT_FALSE(ours(file, "W2"));
  EXPECT_TRUE(ours(created, "N"));
  // Back at the original's bytes it is the program's own again.
  ASSERT_TRUE(NoteWrite(state(), "opencode", file, "O", "W4"));
  EXPECT_TRUE(ours(file, "W4"));
  // An empty file where there was none is a change of the user's.
  ASSERT_TRUE(NoteWrite(state(), "opencode", created, "", "N2"));
  EXPECT_FALSE(ours(created, "N2"));

  // A first backup without the note (made before it existed), or with a damaged one: nothing
  // counts as the program's own.
  std::string note = joinPath(originalDir(state(), "opencode").value(), "written.json");
  ASSERT_TRUE(removeFile(note));
  EXPECT_FALSE(ours(file, "W4"));
  ASSERT_TRUE(snapshot("setup", {file}));
  ASSERT_TRUE(NoteWrite(state(), "opencode", file, "W4", "W5"));  // W4 is not the original
  EXPECT_FALSE(ours(file, "W5"));
  ASSERT_TRUE(writeFile(note, "{\"files\": ["));
  EXPECT_FALSE(ours(file, "W5"));

  // A new first backup starts afresh; without one there is nothing to note.
  ASSERT_TRUE(ForgetOriginal(state(), "opencode"));
  EXPECT_FALSE(ours(created, "N"));
  EXPECT_FALSE(NoteWrite(state(), "opencode", file, "W5", "W6"));
  ASSERT_TRUE(snapshot("setup", {file, created}));
  EXPECT_FALSE(ours(file, "W5"));
}

TEST_F(Backup, UnreadableFileStopsTheSnapshot) {
  std::string folder = home("a folder");
  ASSERT_TRUE(makeDirAll(folder, 0755));
  ErrorOr<std::string> dir = snapshot("setup", {folder});
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(Short(dir.error()).starts_with("не удалось прочитать " + folder + ": "))
      << Short(dir.error());
  EXPECT_FALSE(statPath(pointer()).has_value());
}

}  // namespace
}  // namespace trovane
