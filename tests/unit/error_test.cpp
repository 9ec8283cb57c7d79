#include "base/error.h"

#include <gtest/gtest.h>

namespace trovane {
namespace {

TEST(Error, UserErrorTextJoinsMessageAndCause) {
  EXPECT_EQ(UserError("проверьте интернет").text(), "проверьте интернет");
  EXPECT_EQ(UserError("проверьте интернет", Error("connection refused")).text(),
            "проверьте интернет: connection refused");
}

TEST(Error, ShortFindsOutermostUserMessage) {
  Error plain("disk full");
  Error inner = UserError("внутреннее", plain);
  Error outer = UserError("внешнее", inner);
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {plain, "disk full"},
      {inner, "внутреннее"},
      {outer, "внешнее"},
      {Wrap("context", inner), "внутреннее"},
      {Wrapped("no tokens. again", plain), "no tokens. again"},
  };
  for (const auto& c : cases) EXPECT_EQ(Short(c.err), c.want) << c.err.text();
}

TEST(Error, IdentitySeesThroughWrapping) {
  Error wrapped = Wrap("загрузка", UserError("отменено", ErrCancelled()));
  EXPECT_TRUE(Is(wrapped, ErrCancelled()));
  EXPECT_FALSE(Is(wrapped, ErrDeadlineExceeded()));
  // Equal text is not identity.
  EXPECT_FALSE(Is(Error(ErrCancelled().text()), ErrCancelled()));
  EXPECT_EQ(wrapped.text(), "загрузка: отменено: " + ErrCancelled().text());
}

ErrorOr<int> half(int n) {
  if (n % 2) return Fail(Error("нечётное"));
  return n / 2;
}

ErrorOr<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().text(), "нечётное");
}

}  // namespace
}  // namespace trovane
