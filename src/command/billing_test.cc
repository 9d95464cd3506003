#include "command/billing.h"

#include <string>

#include <gtest/gtest.h>

namespace kelto::command {
namespace {

TEST(ExactText, ShortestExactDecimalOrFraction) {
  struct Case {
    std::string numerator, denominator, want;
  } cases[] = {
      {"1", "8", "0.125"},
      {"1", "3", "1/3"},
      {"10", "20", "0.5"},
      {"5", "2", "2.5"},
      {"100", "1", "100"},
      {"0", "7", "0"},
      {"007", "0010", "0.7"},
      {"2", "6", "1/3"},
      {"12345", "100", "123.45"},
      {"1", "1" + std::string(18, '0'), "0.000000000000000001"},
      {"1", "1" + std::string(19, '0'), "1/1" + std::string(19, '0')},
      {"3", "1" + std::string(19, '0'), "3/1" + std::string(19, '0')},
      {"1", "0", "待确认"},
      {"", "1", "待确认"},
      {"1.5", "1", "待确认"},
      {"-1", "2", "待确认"},
      {"1", " 2", "待确认"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exactText({c.denominator, c.numerator}), c.want) << c.numerator << "/" << c.denominator;
  }
}

}  // namespace
}  // namespace kelto::command
