#include "base/text.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"OK", R"("OK")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"日本語 ✓", R"("日本語 ✓")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                      // no-break space is not shown as itself
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero-width space
      {"\xff\xfe", R"("\xff\xfe")"},          // not UTF-8
      {"\xd0", R"("\xd0")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"😀", R"("😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, CapitalizeFirst) {
  EXPECT_EQ(capitalizeFirst(""), "");
  EXPECT_EQ(capitalizeFirst("ключ принят"), "Ключ принят");
  EXPECT_EQ(capitalizeFirst("ёлка"), "Ёлка");
  EXPECT_EQ(capitalizeFirst("ok"), "Ok");
  EXPECT_EQ(capitalizeFirst("Уже"), "Уже");
  EXPECT_EQ(capitalizeFirst("1 файл"), "1 файл");
}

TEST(Text, Shorten) {
  std::string sixtyOne(61, 'a');
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  OK \n", 60, "OK"},
      {"a  b\t\nc", 60, "a b c"},
      {sixtyOne, 60, std::string(60, 'a') + "…"},
      {std::string(60, 'a'), 60, std::string(60, 'a')},
      {"привет мир", 6, "привет…"},  // characters, not bytes
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in, c.n), c.want) << c.in;
}

TEST(Text, TrimSpaceUnicode) {
  EXPECT_EQ(trimSpace("\xc2\xa0 key \u3000"), "key");
  EXPECT_EQ(trimSpace(" \t\n"), "");
  EXPECT_EQ(trimSpace("ключ"), "ключ");
}

TEST(Base64, RoundTripsAndRefusesOtherText) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\x00\x80"}) {
    std::string data(bytes);
    EXPECT_EQ(base64Decode(base64Encode(data)), data) << base64Encode(data);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  for (std::string_view bad : {"Zm8", "Zm9=Zm8=", "Zm=8", "Zm9v\n", "Zm-v", "Zm9=", "Zh=="})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace trovane
