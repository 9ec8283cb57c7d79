#include "tools/opencode/opencode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/env.h"
#include "scoped_env.h"
#include "subprocess.h"

namespace trovane {
namespace {

const std::vector<Model> kClaude = {{"claude-sonnet-4-6", "Claude Sonnet 4.6"}};
const std::vector<Model> kGPT = {{"gpt-6-luna", "GPT-6 Luna"}};
const std::vector<Model> kOther = {{"kimi-k2", "Kimi K2"}, {"glm-5", "Glm 5"}};

json::Object claudeAndGPT() {
  return OpenCodeConfig("https://gw.example", "tr_sk_abcdefgh", kClaude, kGPT, {},
                        "claude-sonnet-4-6", "gpt-6-luna");
}

TEST(OpenCodeConfig, WholeDocument) {
  auto text = ApplyOpenCode("", claudeAndGPT());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "$schema": "https://opencode.ai/config.json",
  "model": "trovane/claude-sonnet-4-6",
  "provider": {
    "trovane": {
      "models": {
        "claude-sonnet-4-6": {
          "name": "Claude Sonnet 4.6"
        }
      },
      "name": "trovane",
      "npm": "@ai-sdk/anthropic",
      "options": {
        "apiKey": "tr_sk_abcdefgh",
        "baseURL": "https://gw.example/v1"
      }
    },
    "trovane-gpt": {
      "models": {
        "gpt-6-luna": {
          "name": "GPT-6 Luna"
        }
      },
      "name": "trovane gpt",
      "npm": "@ai-sdk/openai",
      "options": {
        "apiKey": "tr_sk_abcdefgh",
        "baseURL": "https://gw.example/v1"
      }
    }
  }
}
)");
}

TEST(OpenCodeConfig, DefaultModel) {
  auto model = [](const std::vector<Model>& c, const std::vector<Model>& g,
                  const std::vector<Model>& o) {
    return *OpenCodeConfig("b", "k", c, g, o, c.empty() ? "" : c[0].ID, g.empty() ? "" : g[0].ID)
                .at("model")
                .string();
  };
  EXPECT_EQ(model(kClaude, kGPT, kOther), "trovane/claude-sonnet-4-6");
  EXPECT_EQ(model({}, kGPT, kOther), "trovane-gpt/gpt-6-luna");
  EXPECT_EQ(model({}, {}, kOther), "trovane-models/kimi-k2");
  auto onlyOther = OpenCodeConfig("b", "k", {}, {}, kOther, "", "");
  EXPECT_EQ(onlyOther.at("provider").object()->size(), 1u);
  EXPECT_NE(onlyOther.at("provider").find("trovane-models"), nullptr);
}

TEST(ApplyOpenCode, MergesIntoExistingFiles) {
  struct Case {
    std::string name, existing;
    std::function<void(const json::Value&)> check;
  } cases[] = {
      {"comments, trailing comma and a user provider",
       "\xEF\xBB\xBF// mine\n{\n  \"theme\": \"dark\", /* keep */\n  \"ratio\": 1.50,\n"
       "  \"provider\": {\"local\": {\"npm\": \"x\"}, \"trovane\": {\"old\": true},},\n}\n",
       [](const json::Value& v) {
         EXPECT_EQ(v.getString("theme"), "dark");
         EXPECT_EQ(v.find("ratio")->number()->literal, "1.50");
         EXPECT_NE(v.find("provider")->find("local"), nullptr);
         EXPECT_EQ(v.find("provider")->find("trovane")->find("old"), nullptr);
         EXPECT_NE(v.find("provider")->find("trovane-gpt"), nullptr);
         EXPECT_EQ(v.getString("model"), "trovane/claude-sonnet-4-6");
       }},
      {"an existing schema stays",
       R"({"$schema": "https://example.org/other.json", "model": "x/y"})",
       [](const json::Value& v) {
         EXPECT_EQ(v.getString("$schema"), "https://example.org/other.json");
         EXPECT_EQ(v.getString("model"), "trovane/claude-sonnet-4-6");
       }},
      {"a stale other-vendor provider goes", R"({"provider": {"trovane-models": {"npm": "y"}}})",
       [](const json::Value& v) {
         EXPECT_EQ(v.find("provider")->find("trovane-models"), nullptr);
       }},
      {"a provider that is not an object is replaced", R"({"provider": [1, 2]})",
       [](const json::Value& v) { EXPECT_TRUE(v.find("provider")->isObject()); }},
      {"a file saved as one quoted string", R"("{\"theme\": \"light\"}")",
       [](const json::Value& v) { EXPECT_EQ(v.getString("theme"), "light"); }},
      {"a file that lost its braces", "\"theme\": \"light\",\n\"autoupdate\": false\n",
       [](const json::Value& v) {
         EXPECT_EQ(v.getString("theme"), "light");
         EXPECT_NE(v.find("autoupdate"), nullptr);
       }},
      {"null", "null", [](const json::Value& v) { EXPECT_NE(v.find("provider"), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ApplyOpenCode(c.existing, claudeAndGPT());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    auto back = json::parse(*text);
    ASSERT_TRUE(back.has_value());
    c.check(*back);
  }
}

TEST(ApplyOpenCode, DamagedFiles) {
  for (std::string bad : {"// only a comment\n", "[1, 2]", "{\"a\": ", "\"just text\"", "42"}) {
    auto text = ApplyOpenCode(bad, claudeAndGPT());
    ASSERT_FALSE(text.has_value()) << bad;
    EXPECT_TRUE(Is(text.error(), ErrOpenCodeDamaged())) << bad;
    EXPECT_TRUE(text.error().text().starts_with("файл настроек OpenCode повреждён: ")) << bad;
  }
}

class OpenCodeFiles : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::filesystem::path home = tmp.path() / pathFromUTF8("Пользователь");
  void SetUp() override { std::filesystem::create_directories(home); }
  std::filesystem::path dir() const { return home / ".config" / "opencode"; }
  void write(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
};

TEST_F(OpenCodeFiles, FolderAndFileChoice) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "   ");
  std::string d = OpenCodeConfigDir(pathToUTF8(home));
  EXPECT_EQ(pathFromUTF8(d), dir());
  EXPECT_EQ(pathFromUTF8(OpenCodeConfigFile(d)), dir() / "opencode.json");
  write(dir() / "opencode.json", "{}");
  write(dir() / "opencode.jsonc", "{}");
  EXPECT_EQ(pathFromUTF8(OpenCodeConfigFile(d)), dir() / "opencode.jsonc");
  {
    testing::ScopedEnv set("XDG_CONFIG_HOME", " /cfg ");
    EXPECT_EQ(pathFromUTF8(OpenCodeConfigDir(pathToUTF8(home))), pathFromUTF8("/cfg") / "opencode");
  }
}

TEST_F(OpenCodeFiles, Connected) {
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  std::string h = pathToUTF8(home);
  EXPECT_FALSE(OpenCodeConnected(h));
  struct Case {
    std::string content;
    bool connected;
  } cases[] = {
      {R"({"provider": {"trovane": {}}})", true},
      {R"({"provider": {"trovane-gpt": {"npm": "x"}}})", true},
      {R"({"provider": {"trovane-models": {}}})", false},
      {R"({"provider": {"trovane": null}})", false},
      {R"({"provider": "trovane"})", false},
      {"{broken", false},
      {"// c\n{\"provider\": {\"trovane\": {},},}", true},
  };
  for (const auto& c : cases) {
    write(dir() / "opencode.json", c.content);
    EXPECT_EQ(OpenCodeConnected(h), c.connected) << c.content;
  }
}

}  // namespace
}  // namespace trovane
