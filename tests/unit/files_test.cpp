#include "os/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/crypto.h"
#include "child.h"
#include "os/process.h"
#include "subprocess.h"

namespace trovane {
namespace {

using testing::TempDir;

TEST(Files, StripJSONC) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"bom, comments and trailing commas keep the line count",
       "\xEF\xBB\xBF{\n  // first\n  \"a\": [1, 2,], /* block */\n  \"b\": {\"c\": 3,},\n}\n",
       "{\n  \n  \"a\": [1, 2], \n  \"b\": {\"c\": 3}\n}\n"},
      {"comment markers inside strings stay", R"({"u": "https://x.org/a/*b*/", "p": "//c"})",
       R"({"u": "https://x.org/a/*b*/", "p": "//c"})"},
      {"escaped quote does not end a string", R"({"a": "x\"//y", "b": 1})",
       R"({"a": "x\"//y", "b": 1})"},
      {"escaped backslash before the closing quote ends it", "{\"a\": \"c:\\\\\", // note\n}",
       "{\"a\": \"c:\\\\\" \n}"},
      {"comma before white space and comments then }", "{\"a\": 1, /* x */ // y\n }",
       "{\"a\": 1  \n }"},
      {"comma before another value stays", "[1, /* x */ 2]", "[1,  2]"},
      {"comma at the very end stays", "[1,", "[1,"},
      {"comma before an unterminated comment stays", "[1, /* open", "[1, "},
      {"unterminated block comment drops the rest", "{\"a\": 1} /* rest\n}", "{\"a\": 1} "},
      {"slash star slash does not close itself", "/*/ still comment */1", "1"},
      {"line comment without a line feed", "1 // end", "1 "},
      {"a lone slash stays", "[1/2]", "[1/2]"},
      {"bom only at the start", "1\xEF\xBB\xBF", "1\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripJSONC(c.in), c.out) << c.name;
}

// Reading and writing back in the settings form; an empty `out` means the damaged-file error.
TEST(Files, ReadJSONObject) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"empty", "", "{}\n"},
      {"white space only", " \r\n\t ", "{}\n"},
      {"null", "null", "{}\n"},
      {"array", "[]", ""},
      {"string", "\"x\"", ""},
      {"number", "12", ""},
      {"comments only: tested for emptiness before stripping", "// nothing\n/* here */", ""},
      {"syntax error", "{\"a\": }", ""},
      {"jsonc", "\xEF\xBB\xBF// c\n{\"b\": [1,], /* x */ \"a\": true,}",
       "{\n  \"a\": true,\n  \"b\": [\n    1\n  ]\n}\n"},
      {"numbers exactly as written",
       R"({"d": 12345678901234567890, "c": 1e3, "b": 1.50, "a": 1.0, "e": -0})",
       "{\n  \"a\": 1.0,\n  \"b\": 1.50,\n  \"c\": 1e3,\n  \"d\": 12345678901234567890,\n"
       "  \"e\": -0\n}\n"},
      {"html characters unescaped", R"({"s": "<a&b>", "t": "\u003c"})",
       "{\n  \"s\": \"<a&b>\",\n  \"t\": \"<\"\n}\n"},
      {"first value only", "{\"a\": 1} {\"b\": 2} garbage", "{\n  \"a\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    ErrorOr<json::Object> obj = readJSONObject(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(obj.has_value()) << c.name;
      // The parser's words are part of what the user sees.
      EXPECT_TRUE(Short(obj.error()).starts_with("файл настроек Claude Code повреждён: "))
          << c.name << ": " << Short(obj.error());
      EXPECT_EQ(Short(obj.error()), obj.error().text()) << c.name;
      continue;
    }
    ASSERT_TRUE(obj.has_value()) << c.name << ": " << obj.error().text();
    std::string written = writeJSONObject(*obj);
    EXPECT_EQ(written, c.out) << c.name;
    // What we write reads back to the same object.
    EXPECT_EQ(readJSONObject(written), *obj) << c.name;
  }
}

class FilesOnDisk : public ::testing::Test {
 protected:
  // Cyrillic components catch paths that go through a narrow code page on Windows.
  std::string path(std::string_view rel) const {
    return joinPath(joinPath(tmp_.str(), "Настройки Иван"), rel);
  }
  std::set<std::string> names(std::string_view dir) const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(pathFromUTF8(dir)))
      out.insert(pathToUTF8(e.path().filename()));
    return out;
  }

  TempDir tmp_;
};

TEST_F(FilesOnDisk, BasicOperationsAndTheirErrors) {
  std::string file = path("файл.txt");
  ErrorOr<std::string> missing = readFile(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  EXPECT_NE(missing.error().text().find("файл.txt"), std::string::npos) << missing.error().text();
  EXPECT_TRUE(Is(removeFile(file).error(), ErrNotExist()));
  EXPECT_TRUE(Is(statPath(file).error(), ErrNotExist()));

  ASSERT_TRUE(makeDirAll(path("а/б/в"), 0755));
  EXPECT_TRUE(makeDirAll(path("а/б/в"), 0755));  // existing is fine
  EXPECT_TRUE(isDir(path("а/б/в")));
  EXPECT_TRUE(Is(makeDir(path("а/б"), 0755).error(), ErrExist()));

  ASSERT_TRUE(writeFile(file, "один"));
  ASSERT_TRUE(writeFile(file, "два"));  // truncates
  EXPECT_EQ(readFile(file), "два");
  EXPECT_TRUE(Is(writeNewFile(file, "три", 0600).error(), ErrExist()));
  EXPECT_EQ(readFile(file), "два");
  ASSERT_TRUE(removeFile(file));
  EXPECT_FALSE(statPath(file).has_value());
  // A folder is never deleted as a file.
  EXPECT_FALSE(removeFile(path("а/б/в")).has_value());
  EXPECT_TRUE(isDir(path("а/б/в")));
}

TEST_F(FilesOnDisk, WriteFileAtomic) {
  std::string file = path("новая папка/глубже/config.toml");
  ASSERT_TRUE(WriteFileAtomic(file, "first"));  // the folders are created
  EXPECT_EQ(readFile(file), "first");
  ASSERT_TRUE(WriteFileAtomic(file, std::string(200000, 'x')));
  EXPECT_EQ(readFile(file), std::string(200000, 'x'));
  ASSERT_TRUE(WriteFileAtomic(file, ""));
  EXPECT_EQ(readFile(file), "");
  EXPECT_EQ(names(dirName(file)), std::set<std::string>{"config.toml"});
}

TEST_F(FilesOnDisk, FailedAtomicWriteLeavesNoTemporaryFile) {
  // A folder where the file should go makes the rename fail after the temporary file exists.
  std::string target = path("settings.json");
  ASSERT_TRUE(makeDirAll(joinPath(target, "inner"), 0755));
  Status st = WriteFileAtomic(target, "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("settings.json"), std::string::npos) << st.error().text();
  EXPECT_EQ(names(dirName(target)), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(isDir(joinPath(target, "inner")));

  // A folder that cannot be created: its name is taken by a file.
  ASSERT_TRUE(writeFile(path("занято"), "file"));
  EXPECT_FALSE(WriteFileAtomic(path("занято/x.json"), "{}").has_value());
  EXPECT_EQ(readFile(path("занято")), "file");
}

// A writer killed before its rename leaves its temporary file; the next write of that file
// removes exactly those whose writer is gone, and nothing else.
TEST_F(FilesOnDisk, StaleTemporariesOfAKilledWriterGo) {
  uint32_t dead = 0;
  {
    auto done = Process::start(
        Context(), Command{.program = testing::testChildPath(), .args = {"print", "", "", "0"}});
    ASSERT_TRUE(done) << done.error().text();
    dead = done->pid();
    ASSERT_TRUE(done->wait());
  }
  ASSERT_FALSE(processRunning(dead));
  auto live = Process::start(Context(),
                             Command{.program = testing::testChildPath(), .args = {"sleep", "60"}});
  ASSERT_TRUE(live) << live.error().text();
  ASSERT_TRUE(processRunning(live->pid()));
  ASSERT_TRUE(processRunning(currentProcessId()));

  // The writer's process id in the upper half of the number, as the writes name them.
  auto temp = [](std::string_view file, uint32_t pid, uint32_t n) {
    return "." + std::string(file) + ".tmp-" + std::to_string((uint64_t{pid} << 32) | n);
  };
  std::string dir = path("tool");
  ASSERT_TRUE(makeDirAll(dir, 0755));
  std::set<std::string> stale = {temp("settings.json", dead, 7), temp("settings.json", dead, 8)};
  std::set<std::string> kept = {
      "settings.json",
      temp("settings.json", live->pid(), 7),
      temp("settings.json", currentProcessId(), 9),  // another write of ours under way
      temp("other.json", dead, 7),
      temp("settings", dead, 7),
      temp("settings.json", dead, 7).substr(1),  // no leading dot
      ".settings.json.tmp-",
      ".settings.json.tmp-abc",
      temp("settings.json", dead, 7) + "x",
      ".settings.json.tmp-0" + temp("settings.json", dead, 7).substr(19),
      ".settings.json.tmp-12345",  // no process id in it
      ".settings.json.bak-" + temp("settings.json", dead, 7).substr(19),
  };
  for (const std::string& name : stale) ASSERT_TRUE(writeFile(joinPath(dir, name), "half"));
  for (const std::string& name : kept) ASSERT_TRUE(writeFile(joinPath(dir, name), "x"));
  // A folder of such a name is not a temporary file.
  std::string folder = temp("settings.json", dead, 9);
  ASSERT_TRUE(makeDir(joinPath(dir, folder), 0755));
  kept.insert(folder);

  ASSERT_TRUE(WriteFileAtomic(joinPath(dir, "settings.json"), "new"));
  EXPECT_EQ(readFile(joinPath(dir, "settings.json")), "new");
  EXPECT_EQ(names(dir), kept);
  live->kill();
}

TEST_F(FilesOnDisk, JSONFiles) {
  std::string file = path("opencode.json");
  EXPECT_EQ(readJSONFile(file), json::Object{});  // missing reads as empty

  json::Object obj{{"z", "<a&b>"}, {"n", json::Number{"1.50"}}};
  ASSERT_TRUE(writeJSONFile2(file, obj));
  EXPECT_EQ(readFile(file), "{\n  \"n\": 1.50,\n  \"z\": \"<a&b>\"\n}\n");
  EXPECT_EQ(readJSONFile(file), obj);

  ASSERT_TRUE(writeFile(file, "{broken"));
  ErrorOr<json::Object> bad = readJSONFile(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Short(bad.error()).starts_with(file + ": файл настроек Claude Code повреждён: "))
      << Short(bad.error());

  // Any other read failure is returned as it is.
  ASSERT_TRUE(makeDirAll(path("папка.json"), 0755));
  EXPECT_FALSE(readJSONFile(path("папка.json")).has_value());

  std::string record = path("manifest.json");
  ASSERT_TRUE(writeJSONFile(record, json::Record{{{"z", "<a&b>"}, {"a", json::Array{}}}}));
  EXPECT_EQ(readFile(record), "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": []\n}");
#ifndef _WIN32
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(pathFromUTF8(record)).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
#endif
}

TEST(Files, NewUUID) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Crypto, SHA256) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ErrorOr<SHA256> h = SHA256::create();
  ASSERT_TRUE(h.has_value());
  h->update(std::string_view("a"));
  h->update(std::string_view("bc"));
  EXPECT_EQ(h->hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  uint8_t a[32] = {}, b[32] = {};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(std::string(a, a + 32), std::string(b, b + 32));
}

}  // namespace
}  // namespace trovane
