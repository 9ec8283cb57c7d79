// Claude Desktop's settings editor: the library entry, the developer settings, the bypass for the
// app's account, and the undo.
#include "tools/claudedesktop/claudedesktop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/files.h"
#include "subprocess.h"

namespace trovane {
namespace {

class DesktopSettings : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Cyrillic folders catch paths that go through a narrow code page on Windows.
  ClaudeDesktopDirs dirs{.Roaming = joinPath(tmp.str(), "Роуминг/Claude"),
                         .Local3p = joinPath(tmp.str(), "Локал/Claude-3p")};

  void put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(WriteFileAtomic(path, text));
  }
  json::Object read(const std::string& path) {
    auto obj = readJSONFile(path);
    EXPECT_TRUE(obj.has_value()) << obj.error().text();
    return obj.value_or(json::Object{});
  }
  std::string configure(std::string_view key = "tr_sk_abcdefgh") {
    auto entry = ApplyClaudeDesktop(dirs, "https://gw.example", key);
    EXPECT_TRUE(entry.has_value()) << entry.error().text();
    return entry.value_or("");
  }
  bool exists(const std::string& path) { return std::filesystem::exists(pathFromUTF8(path)); }
};

TEST_F(DesktopSettings, Paths) {
  EXPECT_EQ(dirs.devSettings(), joinPath(dirs.Roaming, "developer_settings.json"));
  EXPECT_EQ(dirs.meta(), joinPath(joinPath(dirs.Local3p, "configLibrary"), "_meta.json"));
  EXPECT_EQ(dirs.entryFile("abc"), joinPath(joinPath(dirs.Local3p, "configLibrary"), "abc.json"));
  EXPECT_EQ(dirs.appConfig(), joinPath(dirs.Local3p, "config.json"));
  EXPECT_EQ(dirs.Files(),
            (std::vector<std::string>{dirs.devSettings(), dirs.meta(),
                                      joinPath(dirs.Local3p, "claude_desktop_config.json")}));
}

TEST_F(DesktopSettings, FirstConfigureWritesEveryFile) {
  put(dirs.prefs(), R"({"preferences": {"theme": "dark"}, "mcpServers": {}})");
  std::string entry = configure();
  json::Object metadata = read(dirs.meta());
  std::string id = metadata["appliedId"].string() ? *metadata["appliedId"].string() : "";
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(entry, dirs.entryFile(id));
  EXPECT_EQ(metadata["entries"],
            json::Value(json::Array{json::Object{{"id", id}, {"name", "trovane"}}}));
  EXPECT_EQ(*readFile(entry), R"({
  "inferenceCredentialKind": "static",
  "inferenceGatewayApiKey": "tr_sk_abcdefgh",
  "inferenceGatewayBaseUrl": "https://gw.example",
  "inferenceProvider": "gateway"
}
)");
  EXPECT_EQ(*readFile(dirs.devSettings()), "{\n  \"allowDevTools\": true\n}\n");
  EXPECT_EQ(
      *readFile(dirs.prefs()),
      "{\n  \"mcpServers\": {},\n  \"preferences\": {\n    \"sidebarMode\": \"epitaxy\",\n    "
      "\"theme\": \"dark\"\n  }\n}\n");
  EXPECT_TRUE(ClaudeDesktopConnected(dirs));
}

TEST_F(DesktopSettings, SecondConfigureReusesTheEntryAndKeepsOthersInOrder) {
  put(dirs.meta(), R"({"entries": [{"id": "u1", "name": "work"}, "odd",
      {"id": "u2", "name": "home"}], "appliedId": "u2", "version": 3})");
  std::string first = configure("tr_sk_firstkey1");
  std::string second = configure("tr_sk_secondkey");
  EXPECT_EQ(first, second);
  json::Object metadata = read(dirs.meta());
  const json::Array& entries = *metadata["entries"].array();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].getString("id"), "u1");
  EXPECT_EQ(entries[1], json::Value("odd"));
  EXPECT_EQ(entries[2].getString("id"), "u2");
  EXPECT_EQ(entries[3].getString("name"), "trovane");
  EXPECT_EQ(metadata["appliedId"], json::Value(entries[3].getString("id")));
  EXPECT_EQ(metadata["version"], json::Value(3));
  EXPECT_EQ(read(second)["inferenceGatewayApiKey"], json::Value("tr_sk_secondkey"));

  // The user applies their own entry again: no longer connected, and the restore keeps it.
  metadata["appliedId"] = "u1";
  ASSERT_TRUE(writeJSONFile2(dirs.meta(), metadata));
  EXPECT_FALSE(ClaudeDesktopConnected(dirs));
  ASSERT_TRUE(RevertClaudeDesktop(dirs, "", false));
  metadata = read(dirs.meta());
  EXPECT_EQ(metadata["appliedId"], json::Value("u1"));
  EXPECT_EQ(metadata["entries"].array()->size(), 3u);
  EXPECT_FALSE(exists(second));
}

TEST_F(DesktopSettings, EntryWithoutUsableIdGetsANewOne) {
  // A nameless-id entry and one whose id would leave the library are not written through.
  for (std::string_view bad : {R"({"name": "trovane"})", R"({"name": "trovane", "id": 7})",
                               R"({"name": "trovane", "id": "../../outside"})"}) {
    put(dirs.meta(), std::string(R"({"entries": [)") + std::string(bad) + "]}");
    std::string entry = configure();
    EXPECT_EQ(baseName(dirName(entry)), "configLibrary") << bad;
    EXPECT_EQ(read(dirs.meta())["entries"].array()->size(), 2u) << bad;
    EXPECT_TRUE(ClaudeDesktopConnected(dirs));
  }
  EXPECT_FALSE(exists(joinPath(tmp.str(), "Локал/outside.json")));
}

TEST_F(DesktopSettings, RestoreOfTheOnlyEntryRemovesTheLibrary) {
  std::string entry = configure();
  ASSERT_TRUE(RevertClaudeDesktop(dirs, "", false));
  EXPECT_FALSE(exists(entry));
  EXPECT_FALSE(exists(dirs.meta()));
  EXPECT_FALSE(exists(dirs.library()));
  EXPECT_FALSE(exists(dirs.devSettings()));
  EXPECT_TRUE(exists(dirs.prefs()));  // left as configure made it
  EXPECT_FALSE(ClaudeDesktopConnected(dirs));

  // A library folder holding anything else stays.
  configure();
  put(joinPath(dirs.library(), "notes.txt"), "x");
  ASSERT_TRUE(RevertClaudeDesktop(dirs, "", false));
  EXPECT_FALSE(exists(dirs.meta()));
  EXPECT_TRUE(exists(joinPath(dirs.library(), "notes.txt")));
}

TEST_F(DesktopSettings, DeveloperSettingsComeBackByteForByte) {
  std::string earlier = "// mine\n{\"allowDevTools\": false, \"zoom\": 1.50,}\n";
  put(dirs.devSettings(), earlier);
  configure();
  EXPECT_EQ(read(dirs.devSettings())["allowDevTools"], json::Value(true));
  EXPECT_EQ(read(dirs.devSettings())["zoom"], json::Value(json::Number{"1.50"}));
  ASSERT_TRUE(RevertClaudeDesktop(dirs, earlier, true));
  EXPECT_EQ(*readFile(dirs.devSettings()), earlier);
}

TEST_F(DesktopSettings, AccountAndBypass) {
  EXPECT_EQ(ClaudeDesktopAccount(dirs), "");
  put(dirs.appConfig(), R"({"lastKnownAccountUuid": 5})");
  EXPECT_EQ(ClaudeDesktopAccount(dirs), "");
  put(dirs.appConfig(), "{broken");
  EXPECT_EQ(ClaudeDesktopAccount(dirs), "");
  put(dirs.appConfig(), R"({"lastKnownAccountUuid": "acc-1", "other": true})");
  EXPECT_EQ(ClaudeDesktopAccount(dirs), "acc-1");

  put(dirs.prefs(),
      R"({"preferences": {"bypassPermissionsGateByAccount": {"old": true}, "bypassPermissionsOptInByAccount": "x"}})");
  ASSERT_TRUE(ApplyClaudeDesktopBypass(dirs, "acc-1"));
  EXPECT_EQ(*readFile(dirs.prefs()), R"({
  "preferences": {
    "bypassPermissionsGateByAccount": {
      "acc-1": true,
      "old": true
    },
    "bypassPermissionsOptInByAccount": {
      "acc-1": true
    }
  }
}
)");
}

TEST_F(DesktopSettings, DamagedFilesStopWithTheirPath) {
  put(dirs.meta(), "[1]");
  auto applied = ApplyClaudeDesktop(dirs, "https://gw.example", "tr_sk_abcdefgh");
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().text().starts_with(dirs.meta() + ": ")) << applied.error().text();
  EXPECT_FALSE(RevertClaudeDesktop(dirs, "", false).has_value());
  EXPECT_FALSE(ClaudeDesktopConnected(dirs));
  put(dirs.prefs(), "{");
  EXPECT_FALSE(ApplyClaudeDesktopBypass(dirs, "acc").has_value());
}

}  // namespace
}  // namespace trovane
