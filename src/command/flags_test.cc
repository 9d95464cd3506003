/*
 * Checks the duration and int readers against tables of text and expected value, where nullopt
 * stands for refused text. Many cases sit at the edges: the integer limits, signs, missing units
 * and stray characters.
 */
#include "command/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelto::command {
namespace {

using namespace std::chrono_literals;

// 2562047h47m16.854775807s is 2^63 - 1 ns, the largest value; one nanosecond more fits only with a
// minus sign. "2562047h2562047h" shows that the limit holds for the sum, as each part fits by
// itself.
TEST(ParseDuration, Forms) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"+2m", 2min},
      {"-5s", -5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ms2us3ns", 1002003ns},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"9223372036854775808ns9223372036854775808ns1h", std::nullopt},
      {"2562047h2562047h", std::nullopt},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1sec", std::nullopt},
      {"1 s", std::nullopt},
      {"--1s", std::nullopt},
      {"1s-2s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

// Leading zeros stay decimal, so "007" is 7, and "0x10" is refused because reading stops at the x.
TEST(ParseInt, Forms) {
  struct Case {
    std::string text;
    std::optional<int> want;
  } cases[] = {
      {"20", 20},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelto::command
