/*
 * Checks what a parsed tree keeps, where the nesting limit falls, and how `parseFirst` separates
 * invalid text from a value with more text behind it. The depth tests build their input with
 * `nested`. The huge-nesting test also sends such input through the structural checks and the bare
 * tokenizer.
 */
#include "json/document.h"

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/checks.h"
#include "json/nesting_test.h"
#include "json/tokenizer.h"

namespace kelto::json {
namespace {

TEST(Parse, KeepsOrderRepeatsNumberTextAndSource) {
  // The spaces around the object shift the offsets, so the raw text checks would notice positions
  // counted from the first brace.
  const std::string_view text = R"( {"b":1, "a" : [1.50, "x\u0041", -0], "b":{"c":true}} )";
  auto v = parse(text);
  ASSERT_TRUE(v && v->isObject());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[1].name, "a");
  EXPECT_EQ(m[2].name, "b");
  EXPECT_EQ(rawText(text, *v), R"({"b":1, "a" : [1.50, "x\u0041", -0], "b":{"c":true}})");
  EXPECT_EQ(rawText(text, m[1].value), R"([1.50, "x\u0041", -0])");
  const auto& items = m[1].value.items();
  EXPECT_EQ(items[0].text(), "1.50");
  EXPECT_EQ(rawText(text, items[1]), R"("x\u0041")");
  EXPECT_EQ(items[1].text(), "xA");
  EXPECT_EQ(items[2].text(), "-0");
  EXPECT_EQ(rawText(text, m[2].value), R"({"c":true})");
  EXPECT_TRUE(m[2].value.members()[0].value.asBool());
}

TEST(Parse, DepthLimit) {
  EXPECT_TRUE(parse("[[[]]]", {.maxDepth = 2}));  // the innermost array lies inside two
  // Scalars count too: the 1 lies inside three arrays.
  EXPECT_FALSE(parse("[[[1]]]", {.maxDepth = 2}));
  EXPECT_TRUE(parse("[[[1]]]", {.maxDepth = 3}));
  EXPECT_TRUE(parse("1", {.maxDepth = 0}));
  EXPECT_FALSE(parse("[1]", {.maxDepth = 0}));
  EXPECT_TRUE(parse(nested(kMaxParseDepth, "1")));
  EXPECT_FALSE(parse(nested(kMaxParseDepth + 1, "1")));
  EXPECT_FALSE(parse(nested(kMaxParseDepth + 1, "", "{\"a\":", "}")));
}

TEST(Parse, HugeNestingNeitherCrashesNorRecurses) {
  const std::string opens(1 << 20, '[');
  EXPECT_FALSE(parse(opens));
  EXPECT_FALSE(parseFirst(opens));
  // With the limit lifted, the refusal has to come from the text ending while arrays are still
  // open.
  EXPECT_FALSE(parse(opens, {.maxDepth = std::numeric_limits<int>::max()}));
  EXPECT_FALSE(uniqueObject("{\"a\":" + opens));
  EXPECT_FALSE(unambiguous(opens));
  EXPECT_FALSE(unambiguous(opens, std::numeric_limits<int>::max()));

  const std::string deep = nested(100000, "1");
  EXPECT_FALSE(parse(deep));
  // The 1 lies inside exactly 100000 arrays, so it sits right on the limit.
  EXPECT_TRUE(unambiguous(deep, 100000));

  Tokenizer t(opens);
  // Each bracket yields a token before the end of the text is noticed, and only then does the
  // tokenizer fail.
  std::size_t n = 0;
  while (auto tok = t.next()) ++n;
  EXPECT_EQ(n, opens.size());
  EXPECT_TRUE(t.failed());
}

TEST(Parse, FirstValueTellsGarbageFromTrailingText) {
  struct Case {
    std::string_view text;
    bool valid;
    bool onlySpace;
  };
  // For invalid texts `onlySpace` is not compared.
  const Case cases[] = {
      {R"({"a":1})", true, true},   {"{\"a\":1}\n\t ", true, true},
      {"{} {}", true, false},       {"{}x", true, false},
      {"[1]2", true, false},        {"null 1", true, false},
      {"null", true, true},         {"", false, false},
      {"  \n", false, false},       {"garbage", false, false},
      {"nullx", false, false},      {"1a", false, false},
      {R"("a"b)", false, false},    {R"({"a":)", false, false},
      {"{\"a\":1,}", false, false},
  };
  for (const auto& c : cases) {
    auto r = parseFirst(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r) {
      EXPECT_EQ(r->onlySpaceFollows, c.onlySpace) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelto::json
