#include "setup/update.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

TEST(Update, SplitVersion) {
  struct Case {
    std::string in, pre;
    std::array<long long, 3> nums;
  } cases[] = {
      {"0.1.10", "", {0, 1, 10}},  {" v1.2.3-rc1 ", "rc1", {1, 2, 3}}, {"2", "", {2, 0, 0}},
      {"1.2.3.4", "", {1, 2, 3}},  {"dev", "dev", {0, 0, 0}},          {"", "dev", {0, 0, 0}},
      {"1.x.3", "dev", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Version v = splitVersion(c.in);
    EXPECT_EQ(v.pre, c.pre) << c.in;
    EXPECT_EQ(v.nums, c.nums) << c.in;
  }
}

TEST(Update, NewerVersion) {
  EXPECT_TRUE(NewerVersion("0.1.11", "0.1.10"));
  EXPECT_TRUE(NewerVersion("0.2.0", "0.1.99"));
  EXPECT_TRUE(NewerVersion("0.0.1", "dev"));
  EXPECT_TRUE(NewerVersion("1.0.0", "1.0.0-rc1"));
  EXPECT_FALSE(NewerVersion("0.1.10", "0.1.10"));
  EXPECT_FALSE(NewerVersion("1.0.0-rc2", "1.0.0-rc1"));
  EXPECT_FALSE(NewerVersion("dev", "0.1.10"));
}

}  // namespace
}  // namespace trovane
