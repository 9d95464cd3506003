/*
 * Pins the exact text the JSON writer gives for strings, whole values and doubles. Trees come from
 * parse or are built by hand, then go through write and are compared byte for byte. The
 * expectations therefore also rest on parse keeping member order, repeated names and the spelling
 * of numbers.
 */
#include "json/writer.h"

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/document.h"

namespace kelto::json {
namespace {

TEST(Writer, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  // The control-character row passes its length because the NUL would otherwise end the string.
  // The last row splits its literals so that b is not read as part of the hex escape; its cut-off
  // sequence E2 82 gives one U+FFFD, not two.
  const Case cases[] = {
      {"<x>&", R"("\u003cx\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"a\xff"
       "b\xE2\x82",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(write(Value::string(c.in)), c.want);
  }
}

TEST(Writer, CompactIndentedAndSorted) {
  auto v = parse(R"({"b":[1, {}], "a" : {"y":[], "x":1.50}, "c":"<"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"b":[1,{}],"a":{"y":[],"x":1.50},"c":"\u003c"})");
  EXPECT_EQ(write(*v, {.indent = true}),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"y\": [],\n    \"x\": 1.50\n  },\n"
            "  \"c\": \"\\u003c\"\n}");
  // Sorting reaches nested objects, so x comes before y, while array elements keep their places.
  EXPECT_EQ(write(*v, {.sortMembers = true}), R"({"a":{"x":1.50,"y":[]},"b":[1,{}],"c":"\u003c"})");
  EXPECT_EQ(write(*parse("[]"), {.indent = true}), "[]");
  EXPECT_EQ(write(*parse("{}"), {.indent = true}), "{}");
  EXPECT_EQ(write(*parse("null"), {.indent = true}), "null");

  // Byte order puts upper case before lower and non-ASCII last; equal names keep their order.
  EXPECT_EQ(write(*parse(R"({"\u00e9":0,"b":1,"B":2,"a":3,"a":4})"), {.sortMembers = true}),
            "{\"B\":2,\"a\":3,\"a\":4,\"b\":1,\"\xC3\xA9\":0}");

  auto built = Value::object();
  built.add("code", Value::string("X")).add("n", Value::number("1")).add("list", Value::array());
  // The array is filled after it was added, so push has to act on the stored member.
  built.members().back().value.push(Value::boolean(false)).push(Value::null());
  EXPECT_EQ(write(built), R"({"code":"X","n":1,"list":[false,null]})");
}

TEST(Writer, CanonicalFormOfRequestBodies) {
  struct Case {
    std::string_view in, want;
  };
  // The first two rows differ in spacing, order and escapes yet give one text. Numbers are not
  // normalised: 1e2 stays 1e2.
  const Case cases[] = {
      {R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})"},
      {R"({ "a" : "\u003cx>", "b" : 1 })", R"({"a":"\u003cx\u003e","b":1})"},
      {R"({"n":1.50,"m":1e2})", R"({"m":1e2,"n":1.50})"},
      {R"({"s":"\u0041\/\ud800"})", "{\"s\":\"A/\xEF\xBF\xBD\"}"},
      {R"([ {"z":null,"y":true} , false ])", R"([{"y":true,"z":null},false])"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(write(*v, {.sortMembers = true}), c.want) << c.in;
  }
}

TEST(Writer, FormatDouble) {
  struct Case {
    double d;
    std::string_view want;
  };
  // Among powers of ten, 1e-6 and 1e20 are the last plain ones; 1e-7 and 1e21 take an exponent,
  // written without a padding zero.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23456789e-7, "1.23456789e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.d), c.want) << c.want;
}

}  // namespace
}  // namespace kelto::json
