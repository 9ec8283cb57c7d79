#include "base/json.h"

#include <gtest/gtest.h>

namespace trovane::json {
namespace {

TEST(Json, NumbersKeepTheirText) {
  // Also those no double can hold: JSON sets no limit, and a settings file may have them.
  std::string longInteger = "-" + std::string(400, '9');
  for (std::string lit :
       {"1.0", "1.50", "1e3", "-0", "12345678901234567890", "1E+2", "0.1e-7", "1e400", "-2.5E+0400",
        "1e-400", "1e99999999999999999999", longInteger.c_str()}) {
    auto v = parse("[" + lit + ", \"1e400\", " + lit + "]");
    ASSERT_TRUE(v.has_value()) << lit << ": " << v.error().text();
    EXPECT_EQ(writeCompact(*v), "[" + lit + ",\"1e400\"," + lit + "]");
  }
  size_t used = 0;
  auto top = parse("1e400 and more", &used);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(writeCompact(*top), "1e400");
  EXPECT_EQ(used, 5u);
  // What is not a number stays refused.
  for (std::string bad : {"[1e]", "[1.e400]", "[01e400]", "[-e400]", "[1e400.5]"})
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  EXPECT_EQ(parse("16")->asInt(), 16);
  EXPECT_EQ(parse("1.5")->asInt(), std::nullopt);
}

TEST(Json, FirstValueOnly) {
  struct Case {
    std::string in;
    std::string compact;  // empty: a decoding error
  } cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" \n null", "null"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key: the last wins
      {R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
      {"", ""},
      {"{", ""},
      {"[1,]", ""},
      {"{'a':1}", ""},
      {"// comment\n{}", ""},
      {std::string(600, '['), ""},  // too deep
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    if (c.compact.empty()) {
      EXPECT_FALSE(v.has_value()) << c.in;
    } else {
      ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
      EXPECT_EQ(writeCompact(*v), c.compact) << c.in;
    }
  }
}

TEST(Json, SettingsAndRecordForms) {
  Value doc =
      Object{{"z", "<a&b>"}, {"a", Array{1, true, nullptr}}, {"m", Object{}}, {"n", Array{}}};
  EXPECT_EQ(writeSettings(doc),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"n\": [],\n"
            "  \"z\": \"<a&b>\"\n"
            "}\n");
  Value rec = Record{{{"created", "t"}, {"reason", "<a&b>"}, {"files", Array{Object{{"x", 1}}}}}};
  EXPECT_EQ(writeRecord(rec),
            "{\n"
            "  \"created\": \"t\",\n"
            "  \"reason\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"x\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Привет", "\"Привет\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff\xd0\"", "\"bad\xff\xd0\\\"\""},  // bytes that are not UTF-8 stay as they are
      {"/", "\"/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(writeCompact(Value(c.in)), c.want) << c.in;
  // Escapes read back to the same text.
  auto back = parse(R"("\u0414\n\/\ud83d\ude00")");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->string(), "Д\n/😀");
}

TEST(Json, Lookup) {
  auto v = parse(R"({"data":[{"id":"a"}],"s":"x","n":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->getString("s"), "x");
  EXPECT_EQ(v->getString("n"), "");
  EXPECT_EQ(v->getString("missing"), "");
  ASSERT_NE(v->find("data"), nullptr);
  EXPECT_EQ(v->find("data")->array()->at(0).getString("id"), "a");
  EXPECT_EQ(Value("x").find("data"), nullptr);
}

// Absent and null read as empty; another type names the member; a value that is not an object
// has no members at all.
TEST(Json, TypedMembers) {
  auto v = parse(R"({"s":"x","i":42,"b":true,"a":[1],"o":{"k":1},"n":null,"f":1.5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->stringMember("s").value_or("?"), "x");
  EXPECT_EQ(v->intMember("i").value_or(-1), 42);
  EXPECT_EQ(v->boolMember("b").value_or(false), true);
  ASSERT_TRUE(v->arrayMember("a").has_value() && *v->arrayMember("a"));
  EXPECT_EQ((*v->arrayMember("a"))->size(), 1u);
  ASSERT_TRUE(v->objectMember("o").has_value() && *v->objectMember("o"));
  EXPECT_EQ((*v->objectMember("o"))->intMember("k").value_or(0), 1);

  for (std::string_view key : {"n", "missing"}) {
    EXPECT_EQ(v->stringMember(key).value_or("?"), "") << key;
    EXPECT_EQ(v->intMember(key).value_or(-1), 0) << key;
    EXPECT_EQ(v->boolMember(key).value_or(true), false) << key;
    EXPECT_EQ(v->arrayMember(key).value_or(nullptr), nullptr) << key;
    EXPECT_EQ(v->objectMember(key).value_or(nullptr), nullptr) << key;
  }

  auto errorOf = [](const auto& read) { return read ? std::string() : read.error().text(); };
  EXPECT_EQ(errorOf(v->stringMember("i")), "поле i не строка");
  EXPECT_EQ(errorOf(v->intMember("f")), "поле f не целое число");
  EXPECT_EQ(errorOf(v->boolMember("s")), "поле s не логическое значение");
  EXPECT_EQ(errorOf(v->arrayMember("o")), "поле o не массив");
  EXPECT_EQ(errorOf(v->objectMember("a")), "поле a не объект");

  EXPECT_EQ(Value().stringMember("s").value_or("?"), "");
  EXPECT_EQ(Value("text").intMember("i").value_or(-1), 0);
}

}  // namespace
}  // namespace trovane::json
