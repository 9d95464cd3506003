/*
 * Pins down cap parsing and the reserve and release arithmetic with exact fractions, so that
 * prices sitting right on a cap or just above it are told apart.
 */
#include "mcp/spending.h"

#include <gtest/gtest.h>

namespace kelto::mcp {
namespace {

using contracts::Rational;

TEST(Spending, CapsAreReadExactly) {
  EXPECT_EQ(readCap("500"), Rational(500));
  EXPECT_EQ(readCap("0.1"), Rational(1, 10));
  EXPECT_EQ(readCap("0"), Rational(0));
  for (std::string_view bad : {"", "-1", "1e3", "1.", ".5", "ten", "1/3"}) EXPECT_FALSE(readCap(bad)) << bad;
}

TEST(Spending, EachQuoteIsTakenOnceUnderBothCaps) {
  Spending s(Rational(10), Rational(20));
  ASSERT_TRUE(s.allowed());
  EXPECT_TRUE(s.reserve("quo_a", Rational(8)));
  EXPECT_TRUE(s.reserve("quo_a", Rational(8)));  // the same quote again costs nothing more
  EXPECT_EQ(s.submitted(), Rational(8));
  // 101/10 is 10.1, just over the task cap of 10; the total would be 18.1 of 20, so this refusal
  // comes from the task cap.
  EXPECT_EQ(s.reserve("quo_big", Rational(101, 10)).error().code, "SPENDING_CAP_EXCEEDED");
  EXPECT_TRUE(s.reserve("quo_b", Rational(10)));
  // 8 + 10 + 2 is exactly the total; a third of a point more is over it.
  EXPECT_FALSE(s.reserve("quo_c", Rational(7, 3)));
  EXPECT_TRUE(s.reserve("quo_c", Rational(2)));
  // The sum drops from 20 to 10, leaving room for exactly one more quote of 10.
  s.release("quo_b");
  EXPECT_EQ(s.submitted(), Rational(10));
  EXPECT_TRUE(s.reserve("quo_d", Rational(10)));
}

TEST(Spending, WithoutBothCapsNothingIsSpent) {
  for (Spending s : {Spending(std::nullopt, std::nullopt), Spending(Rational(10), std::nullopt),
                     Spending(std::nullopt, Rational(10))}) {
    EXPECT_FALSE(s.allowed());
    // Even a price of zero is refused.
    EXPECT_EQ(s.reserve("quo_a", Rational(0)).error().code, "SPENDING_NOT_ALLOWED");
  }
}

}  // namespace
}  // namespace kelto::mcp
