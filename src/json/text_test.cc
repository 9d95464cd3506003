#include "json/text.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kelto::json {
namespace {

TEST(Text, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"appId", "APPID", true},
      {"ab", "a", false},
      {"a", "b", false},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},  // été / ÉTÉ
      {"k", "\xE2\x84\xAA", true},                       // Kelvin sign
      {"s", "\xC5\xBF", true},                           // long s
      {"\xCE\xA3", "\xCF\x82", true},                    // Σ / ς
      {"\xD0\x96", "\xD0\xB6", true},                    // Ж / ж
      {"\xC4\xB0", "i", false},                          // İ is not a case variant of i
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},  // no multi-character folding
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kelto::json
