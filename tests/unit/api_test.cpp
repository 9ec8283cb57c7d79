#include "setup/api.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

constexpr const char* kEmpty = "вставьте ключ, он начинается с tr_sk_";
constexpr const char* kForeign = "это не наш ключ: ключ trovane начинается с tr_sk_";
constexpr const char* kBroken = "ключ скопирован не полностью или с лишними символами";

TEST(CleanKey, TrimsAndComplains) {
  struct Case {
    std::string in;
    std::string key;  // empty: an error with `err`
    std::string err;
  } cases[] = {
      {"tr_sk_abcdEFGH1234", "tr_sk_abcdEFGH1234", ""},
      {"  «Bearer tr_sk_abcdEFGH1234»  ", "tr_sk_abcdEFGH1234", ""},
      {"\"'`tr_sk_abc-def_gh`'\"\r\n", "tr_sk_abc-def_gh", ""},
      {"Bearer  tr_sk_abcdEFGH", "tr_sk_abcdEFGH", ""},
      {"tr_sk_12345678", "tr_sk_12345678", ""},
      {"", "", kEmpty},
      {" «» \"\" ", "", kEmpty},
      {"Bearer ", "", kForeign},  // trimmed to "Bearer" before the prefix test
      {"bearer tr_sk_abcdEFGH1234", "", kForeign},
      {"sk-abcdefgh12345", "", kForeign},
      {"tr_sk_1234567", "", kBroken},
      {"tr_sk_abcd EFGH1234", "", kBroken},
      {"tr_sk_abcdEFGH1234.", "", kBroken},
      {"tr_sk_абвгдежзий", "", kBroken},
  };
  for (const auto& c : cases) {
    auto got = CleanKey(c.in);
    if (c.key.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.err) << c.in;
      EXPECT_EQ(got.error().userMessage(), nullptr) << "plain error expected";
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.key);
    }
  }
}

}  // namespace
}  // namespace trovane
