/*
 * Checks the structural checks on JSON text and the walker behind them, with a table of texts and
 * verdicts for each check. The tables probe the depth limits, 32 and 16, and what makes two member
 * names the same: equal bytes for uniqueObject, equal lower-case forms for unambiguous.
 */
#include "json/checks.h"

#include <string>

#include <gtest/gtest.h>

#include "json/nesting_test.h"
#include "json/tokenizer.h"

namespace kelto::json {
namespace {

TEST(Checks, UniqueObject) {
  struct Case {
    std::string text;
    bool want;
  };
  // The outer object takes depth 0, so 32 arrays inside it reach depth 32, the last allowed, and a
  // scalar in the innermost lies at 33.
  const Case cases[] = {
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"A":2})", true},
      {R"({"a":{"b":1},"c":{"b":2}})", true},
      {R"({"a":{"a":1}})", true},
      {R"({"a":[{"x":1,"x":1}]})", false},
      {"[]", false},
      {R"("x")", false},
      {"", false},
      {"{} {}", false},
      {"{}\n", true},
      {" {} ", true},
      {R"({"a":1,})", false},
      {"{\"a\":" + nested(32, "") + "}", true},  // 32 arrays inside the object
      {"{\"a\":" + nested(33, "") + "}", false},
      {"{\"a\":" + nested(31, "1") + "}", true},  // scalar inside 32 containers
      {"{\"a\":" + nested(32, "1") + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uniqueObject(c.text), c.want) << c.text;

  // jsonValue counts depth from where the caller says the value lies.
  Tokenizer t("[[1]]");
  // The arrays lie at 31 and 32 and the number at 33, past the limit; begun at 30, the number lies
  // at 32.
  auto first = t.next();
  EXPECT_FALSE(jsonValue(t, *first, 31));
  // The first walk has moved its reader on, so the second needs one of its own.
  Tokenizer u("[[1]]");
  first = u.next();
  EXPECT_TRUE(jsonValue(u, *first, 30));
}

TEST(Checks, Unambiguous) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {nested(16, "1"), true},
      {nested(17, "1"), false},
      {nested(17, ""), true},  // the innermost array lies inside 16
      {nested(18, ""), false},
      {nested(16, "1", "{\"a\":", "}"), true},
      {nested(17, "1", "{\"a\":", "}"), false},
      {R"({"state":1,"State":2})", false},
      {R"({"a":{"a":1},"b":[{"a":1},{"A":2}]})", true},
      {"{\"\xCE\xA3\":1,\"\xCF\x83\":2}", false},  // Σ / σ
      {"{\"\xD0\x96\":1,\"\xD0\xB6\":2}", false},  // Ж / ж
      {"{\"\xC3\x89\":1,\"\xC3\xA9\":2}", false},  // É / é
      {R"({"a":1,"b":2})", true},
      {"1", true},
      {R"("x")", true},
      {"1 2", false},
      {"[1,]", false},
      {"", false},
      {"[1}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unambiguous(c.text), c.want) << c.text;
  // The outermost value lies at depth 0, so a limit of 0 allows an empty array but refuses an
  // element in it.
  EXPECT_TRUE(unambiguous("[]", 0));
  EXPECT_FALSE(unambiguous("[1]", 0));
}

}  // namespace
}  // namespace kelto::json
