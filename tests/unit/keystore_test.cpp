#include "setup/keystore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "setup/protect.h"
#include "subprocess.h"

namespace trovane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kKey = "tr_sk_abcdEFGH1234-_x";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(KeyStore, SaveLoadForget) {
  TempDir tmp;
  // A Cyrillic folder that does not exist yet, two levels deep.
  std::string dir = tmp.str() + "/Профиль/trovane-setup";
  auto saved = SaveKey(dir, kKey);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(LoadKey(dir), kKey);

  std::string blob = readFile(tmp.path() / u8"Профиль" / "trovane-setup" / "key");
  EXPECT_FALSE(blob.empty());
  EXPECT_EQ(blob.find("abcdEFGH1234"), std::string::npos) << "the key is stored in the clear";
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / u8"Профиль" / "trovane-setup"),
                          fs::directory_iterator()),
            1)
      << "a temporary file was left behind";

  ASSERT_TRUE(SaveKey(dir, "tr_sk_SECONDkey99").has_value());
  EXPECT_EQ(LoadKey(dir), "tr_sk_SECONDkey99");

  ASSERT_TRUE(ForgetKey(dir).has_value());
  EXPECT_EQ(LoadKey(dir), "");
  EXPECT_TRUE(ForgetKey(dir).has_value()) << "forgetting twice";
}

TEST(KeyStore, EmptyKeyGivesEmptyFile) {
  TempDir tmp;
  auto saved = SaveKey(tmp.str(), "");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE(fs::exists(tmp.path() / "key"));
  EXPECT_EQ(readFile(tmp.path() / "key"), "");
  EXPECT_EQ(LoadKey(tmp.str()), "");
}

TEST(KeyStore, UnusableFilesLoadAsNoKey) {
  TempDir tmp;
  EXPECT_EQ(LoadKey(tmp.str()), "") << "missing file";

  auto notAKey = protect("hello, world");
  ASSERT_TRUE(notAKey.has_value());
  std::string valid = *protect(kKey);
  std::string flipped = valid;
  flipped.back() ^= 0x01;

  struct Case {
    std::string what, content;
  } cases[] = {
      {"a protected text that is not a key", *notAKey},
      {"a changed byte", flipped},
      {"a cut blob", valid.substr(0, valid.size() - 1)},
      {"the key in the clear", kKey},
  };
  for (const auto& c : cases) {
    writeFile(tmp.path() / "key", c.content);
    EXPECT_EQ(LoadKey(tmp.str()), "") << c.what;
  }

  // The stored text still goes through the key cleaning.
  writeFile(tmp.path() / "key", *protect("  «tr_sk_abcdEFGH1234»\n"));
  EXPECT_EQ(LoadKey(tmp.str()), "tr_sk_abcdEFGH1234");
}

TEST(Protect, RoundTripAndEmpty) {
  EXPECT_EQ(protect(""), std::string());
  EXPECT_EQ(unprotect(""), std::string());
  std::string data("\0binary\xff ключ", 17);
  auto blob = protect(data);
  ASSERT_TRUE(blob.has_value()) << blob.error().text();
  EXPECT_NE(*blob, data);
  EXPECT_EQ(unprotect(*blob), data);
}

}  // namespace
}  // namespace trovane
