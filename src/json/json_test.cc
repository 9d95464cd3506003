/*
 * Exercises the JSON module from text to text: input goes through the tokenizer or the parser,
 * then through binding, typed reads and the structural checks, and comes back out of the writer.
 * Most tests loop over a local table of inputs and wanted results and usually stream the input or
 * the wanted text into the failure message, so a new case is normally one more row. Expectations
 * let a loop go on to its remaining rows, while assertions mostly guard an optional or a size that
 * the following lines depend on. The tests share no state, only the helper that builds deeply
 * nested text.
 */
#include "json/json.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::json {
namespace {

// Repeats `open` and `close` `depth` times around `inner`, so nested(2, "1") is `[[1]]` and depth
// 0 gives `inner` alone. A scalar `inner` lies inside `depth` containers, but with an empty
// `inner` the deepest array lies inside only depth - 1. The limit tests rely on that difference of
// one.
std::string nested(int depth, std::string_view inner, std::string_view open = "[",
                   std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Tokenizer, AcceptsExactlyTheJsonGrammar) {
  const char* valid[] = {
      "0",
      "-0",
      "1.5e+10",
      "-1E-2",
      "12.0",
      "\"a\"",
      "true",
      "false",
      "null",
      "[]",
      "{}",
      " \t\r\n1\n",
      R"({"a":[1,true,false,null,{}],"b":{"c":"d"}})",
      R"("\u0000")",
      R"(["a" , 1 ])",
  };
  for (const char* text : valid) EXPECT_TRUE(parse(text).has_value()) << text;

  // These are std::string rather than const char* because the last entry holds a NUL byte: its
  // explicit length of 4 keeps the quote, a, NUL and quote together, where a C string would stop
  // at the NUL. The form feed and the no-break space (C2 A0) are here because JSON white space is
  // only space, tab, CR and LF. The no-break space literal is split before the 1 because a hex
  // escape takes in all hex digits that follow it.
  const std::string invalid[] = {
      "",
      " ",
      "01",
      "-01",
      "+1",
      "1.",
      ".5",
      "1e",
      "1e+",
      "-",
      "NaN",
      "Infinity",
      "-Infinity",
      "0x10",
      "[1,]",
      R"({"a":1,})",
      "{,}",
      "[,1]",
      R"({"a" 1})",
      "{a:1}",
      R"({'a':1})",
      R"({"a":1 "b":2})",
      "[1 2]",
      "// c\n1",
      "/*x*/1",
      "'a'",
      "\"a\x01\"",
      "\"tab\there\"",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"abc",
      "tru",
      "truex",
      "nul",
      "[1]]",
      "[1}",
      R"({"a":1])",
      "1 2",
      "{} {}",
      "\f1",
      "\xC2\xA0"
      "1",
      R"({"a"})",
      "[",
      "{",
      R"({"a":})",
      R"({1:2})",
      "]",
      std::string("\"a\0\"", 4),
  };
  for (const auto& text : invalid) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(Tokenizer, YieldsTokensWithOffsetsAndMore) {
  const std::string_view text = R"( {"a": [1, "x"], "b":null} )";
  Tokenizer t(text);
  // `text` is the decoded content, while `raw` is the slice of input that the offsets must select.
  // For names and strings that slice includes the quotes.
  struct Want {
    TokenKind kind;
    std::string_view text;
    std::string_view raw;
  };
  const Want want[] = {
      {TokenKind::BeginObject, "", "{"}, {TokenKind::Name, "a", "\"a\""},   {TokenKind::BeginArray, "", "["},
      {TokenKind::Number, "1", "1"},     {TokenKind::String, "x", "\"x\""}, {TokenKind::EndArray, "", "]"},
      {TokenKind::Name, "b", "\"b\""},   {TokenKind::Null, "", "null"},     {TokenKind::EndObject, "", "}"},
      {TokenKind::End, "", ""},
  };
  // The loop calls next() without more(), so next() has to step over commas and colons by itself.
  // At the end the wanted slice is empty, which means begin equals end there.
  for (const auto& w : want) {
    auto tok = t.next();
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->kind, w.kind);
    EXPECT_EQ(tok->text, w.text);
    EXPECT_EQ(text.substr(tok->begin, tok->end - tok->begin), w.raw);
  }
  // Reading past the end is repeatable: a second call gives End again, not an error.
  EXPECT_EQ(t.next()->kind, TokenKind::End);

  // more() drives a walk without seeing commas, and reports a trailing comma as a failure.
  Tokenizer m("[1,2]");
  ASSERT_EQ(m.next()->kind, TokenKind::BeginArray);
  int count = 0;
  while (m.more()) {
    ASSERT_EQ(m.next()->kind, TokenKind::Number);
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(m.next()->kind, TokenKind::EndArray);

  // After the 1, more() takes the comma and answers true without checking that a value follows.
  // The error therefore surfaces in the following next(), which meets the `]`, and from then on
  // more() answers false.
  Tokenizer trailing("[1,]");
  trailing.next();
  EXPECT_TRUE(trailing.more());
  trailing.next();
  EXPECT_TRUE(trailing.more());
  EXPECT_FALSE(trailing.next());
  EXPECT_TRUE(trailing.failed());
  EXPECT_FALSE(trailing.more());

  // Here more() itself finds the error, as 2 stands where a comma or `]` is due. Its false looks
  // the same as a normal close, so a caller has to consult failed() or the next read to tell them
  // apart.
  Tokenizer missingComma("[1 2]");
  missingComma.next();
  missingComma.more();
  missingComma.next();
  EXPECT_FALSE(missingComma.more());
  EXPECT_TRUE(missingComma.failed());

  // The counterpart to the missing comma: false with failed() still false means the container
  // simply ended.
  Tokenizer empty("{}");
  empty.next();
  EXPECT_FALSE(empty.more());
  EXPECT_FALSE(empty.failed());
}

TEST(Tokenizer, DecodesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;  // the literal's content between the quotes
    std::string want;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u4E2D)", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d)", fffd},
      {R"(\ude00)", fffd},
      {R"(\ud83dx)", fffd + "x"},
      {R"(\ud83d\u0041)", fffd + "A"},
      {R"(\ud83d\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\u0000)", std::string(1, '\0')},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xff", fffd},
      {"\xE2\x82x", fffd + "x"},                        // one replacement for a truncated sequence
      {"\xC0\x80", fffd + fffd},                        // overlong: C0 can never start a sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},             // an encoded surrogate
      {"\xF0\x9F\x98", fffd},                           // truncated four-byte sequence
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"a\x80"
       "b",
       "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    auto v = parse("\"" + c.in + "\"");
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
}

TEST(Parse, KeepsOrderRepeatsNumberTextAndSource) {
  const std::string_view text = R"( {"b":1, "a" : [1.50, "x\u0041", -0], "b":{"c":true}} )";
  auto v = parse(text);
  ASSERT_TRUE(v && v->isObject());
  const auto& m = v->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[1].name, "a");
  EXPECT_EQ(m[2].name, "b");
  // The source range of the top-level value leaves out the spaces around it but keeps the inner
  // spacing and escapes exactly as written.
  EXPECT_EQ(rawText(text, *v), R"({"b":1, "a" : [1.50, "x\u0041", -0], "b":{"c":true}})");
  EXPECT_EQ(rawText(text, m[1].value), R"([1.50, "x\u0041", -0])");
  const auto& items = m[1].value.items();
  EXPECT_EQ(items[0].text(), "1.50");
  // The same element is seen two ways: rawText returns the six-character escape with its quotes,
  // text() the decoded letter.
  EXPECT_EQ(rawText(text, items[1]), R"("x\u0041")");
  EXPECT_EQ(items[1].text(), "xA");
  EXPECT_EQ(items[2].text(), "-0");
  EXPECT_EQ(rawText(text, m[2].value), R"({"c":true})");
  EXPECT_TRUE(m[2].value.members()[0].value.asBool());
}

// Depth counts the containers around a value, not the value itself. In `[[[]]]` the innermost
// array is inside two, so a limit of 2 admits it, while a 1 placed in it would be inside three. A
// limit of 0 therefore still admits a bare scalar or an empty container.
TEST(Parse, DepthLimit) {
  EXPECT_TRUE(parse("[[[]]]", {.maxDepth = 2}));  // the innermost array lies inside two
  EXPECT_FALSE(parse("[[[1]]]", {.maxDepth = 2}));
  EXPECT_TRUE(parse("[[[1]]]", {.maxDepth = 3}));
  EXPECT_TRUE(parse("1", {.maxDepth = 0}));
  EXPECT_FALSE(parse("[1]", {.maxDepth = 0}));
  EXPECT_TRUE(parse(nested(kMaxParseDepth, "1")));
  EXPECT_FALSE(parse(nested(kMaxParseDepth + 1, "1")));
  EXPECT_FALSE(parse(nested(kMaxParseDepth + 1, "", "{\"a\":", "}")));
}

TEST(Parse, HugeNestingNeitherCrashesNorRecurses) {
  // About a million opening brackets, none of them closed, so false is the right answer whatever
  // the limit. What matters is that the calls return at all instead of exhausting the stack, even
  // when the caller passes the largest int as the limit.
  const std::string opens(1 << 20, '[');
  EXPECT_FALSE(parse(opens));
  EXPECT_FALSE(parseFirst(opens));
  EXPECT_FALSE(parse(opens, {.maxDepth = std::numeric_limits<int>::max()}));
  EXPECT_FALSE(uniqueObject("{\"a\":" + opens));
  EXPECT_FALSE(unambiguous(opens));
  EXPECT_FALSE(unambiguous(opens, std::numeric_limits<int>::max()));

  // This text is balanced, so only depth can refuse it: parse stops at its default of 512, while
  // unambiguous accepts it because the 1 lies inside exactly the 100000 containers allowed.
  const std::string deep = nested(100000, "1");
  EXPECT_FALSE(parse(deep));
  EXPECT_TRUE(unambiguous(deep, 100000));

  // The tokenizer has no depth limit, so it yields one token per bracket and fails only when the
  // input ends with containers still open.
  Tokenizer t(opens);
  std::size_t n = 0;
  while (auto tok = t.next()) ++n;
  EXPECT_EQ(n, opens.size());
  EXPECT_TRUE(t.failed());
}

TEST(Parse, FirstValueTellsGarbageFromTrailingText) {
  // `onlySpace` is compared only when a first value was found; in rows with `valid` false it is a
  // filler.
  struct Case {
    std::string_view text;
    bool valid;
    bool onlySpace;
  };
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

TEST(Bind, ExactThenFoldedLastWinsStrictRefusesUnknown) {
  const std::array<std::string_view, 3> fields = {"apiUrl", "id", "ID"};
  // Traced by member: APIURL folds to field 0 and binds "a", Id has no exact match and folds to
  // the first candidate, id, ID matches field 2 exactly, and apiurl folds to field 0 again and
  // replaces "a". The member `other` matches nothing, which lenient mode ignores and strict mode
  // refuses.
  auto v = parse(R"({"APIURL":"a","Id":1,"ID":2,"apiurl":"b","other":0})");
  ASSERT_TRUE(v);
  // The call is qualified because the std::array argument would otherwise let argument-dependent
  // lookup bring in std::bind, whose forwarding template fits better than a conversion to
  // std::span. The result holds pointers to values inside `*v`, so `v` must outlive it.
  auto lenient = json::bind(*v, fields, Mode::Lenient);
  ASSERT_TRUE(lenient);
  EXPECT_EQ((*lenient)[0]->text(), "b");  // the last matching member wins
  EXPECT_EQ((*lenient)[1]->text(), "1");  // folded match goes to the first field that folds equal
  EXPECT_EQ((*lenient)[2]->text(), "2");  // an exact name beats the folded one
  EXPECT_FALSE(json::bind(*v, fields, Mode::Strict));

  // A member that is present but null binds to a Null value, whereas an absent one gives nullptr.
  // The typed reads treat both alike, so code that needs the difference must look at the pointer.
  // The document has a name here because the bound pointers are read after the call.
  const auto nullMember = parse(R"({"apiUrl":null})");
  auto strict = json::bind(*nullMember, fields, Mode::Strict);
  ASSERT_TRUE(strict);
  EXPECT_TRUE((*strict)[0]->isNull());
  EXPECT_EQ((*strict)[1], nullptr);
  EXPECT_FALSE(json::bind(*parse("[]"), fields, Mode::Lenient));
  EXPECT_FALSE(json::bind(*parse("null"), fields, Mode::Lenient));
}

TEST(Bind, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // Equal names may differ in byte length: k is one byte and the Kelvin sign three, so comparing
  // sizes first would be wrong. The sharp s row is split before its e because that letter would
  // otherwise join the hex escape.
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

TEST(Bind, TypedReads) {
  auto v = parse(R"([null, "x", 1, true, ["a", null], ["a", 1]])");
  ASSERT_TRUE(v);
  const auto& it = v->items();
  EXPECT_EQ(readString(nullptr), "");
  EXPECT_EQ(readString(&it[0]), "");
  EXPECT_EQ(readString(&it[1]), "x");
  EXPECT_FALSE(readString(&it[2]));
  // An empty optional does not compare equal to false, so this shows that null is read
  // successfully as the default and not reported as an error.
  EXPECT_EQ(readBool(&it[0]), false);
  EXPECT_EQ(readBool(&it[3]), true);
  EXPECT_FALSE(readBool(&it[1]));
  EXPECT_EQ(readStringList(&it[0]), std::vector<std::string>{});
  // A null element becomes an empty string, but one element of another type, such as the 1 in the
  // next list, fails the whole read.
  EXPECT_EQ(readStringList(&it[4]), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(readStringList(&it[5]));
  EXPECT_FALSE(readStringList(&it[1]));
  EXPECT_EQ(readInt64(&it[0]), 0);
  EXPECT_FALSE(readInt64(&it[1]));

  struct IntCase {
    const char* literal;
    std::optional<std::int64_t> want;
  };
  // The literal text decides, not the numeric value: 1.0 and 1e2 are whole numbers yet are refused
  // for their fraction or exponent. Both ends of the int64 range are accepted, and one past the
  // maximum is an error, not a wrapped or clamped result.
  const IntCase ints[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
  };
  for (const auto& c : ints) {
    const Value n = Value::number(c.literal);
    EXPECT_EQ(readInt64(&n), c.want) << c.literal;
  }
}

TEST(Bind, NumberAsDouble) {
  struct Case {
    const char* literal;
    std::optional<double> want;
  };
  // Overflow is an error but underflow rounds to zero. Mantissa and exponent have to be judged
  // together: e300 is in range alone but not behind that many digits, and 0.00000001e-316 is
  // 1e-324, less than half the smallest double, so it becomes 0. A zero mantissa stays 0 under a
  // huge exponent, and an exponent too long for any integer type must still count as underflow.
  const Case cases[] = {
      {"0.1", 0.1},
      {"-2.5e3", -2500.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1000000000000000000000000000000000e300", std::nullopt},
      {"0.00000001e-316", 0.0},
      {"1e-400", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0e999999", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(numberAsDouble(Value::number(c.literal)), c.want) << c.literal;
  // The sign survives underflow. Since -0.0 == 0.0 holds, only signbit can show it.
  auto negZero = numberAsDouble(Value::number("-1e-400"));
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(*negZero == 0.0 && std::signbit(*negZero));
  EXPECT_FALSE(numberAsDouble(Value::string("1")));
}

TEST(Checks, UniqueObject) {
  struct Case {
    std::string text;
    bool want;
  };
  // A repeat counts only within one object, so siblings and nested objects may reuse a name, and a
  // and A are different. The surrounding object adds one level: with 32 arrays the innermost is
  // inside 1 + 31 = 32 containers and passes, while a scalar in it would be at 33 and fail.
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
  // The caller reads the first token and hands it over; jsonValue then takes the rest from the
  // same tokenizer. Starting at 31, the inner array is at 32 and the 1 at 33, which is over the
  // limit. Starting at 30 the 1 lands on 32 and passes.
  auto first = t.next();
  EXPECT_FALSE(jsonValue(t, *first, 31));
  Tokenizer u("[[1]]");
  first = u.next();
  EXPECT_TRUE(jsonValue(u, *first, 30));
}

TEST(Checks, Unambiguous) {
  struct Case {
    std::string text;
    bool want;
  };
  // Unlike uniqueObject, this check accepts any top-level value and compares names after
  // lower-casing, beyond ASCII too. Separate objects in one array may still use a and A. The
  // default limit of 16 counts surrounding containers, so 17 empty arrays pass but 17 around a
  // scalar do not.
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
  EXPECT_TRUE(unambiguous("[]", 0));
  EXPECT_FALSE(unambiguous("[1]", 0));
}

TEST(Writer, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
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
    // The standalone helper and the full writer must give identical text, so both are held to the
    // same row.
    EXPECT_EQ(write(Value::string(c.in)), c.want);
  }
}

TEST(Writer, CompactIndentedAndSorted) {
  auto v = parse(R"({"b":[1, {}], "a" : {"y":[], "x":1.50}, "c":"<"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"b":[1,{}],"a":{"y":[],"x":1.50},"c":"\u003c"})");
  // Empty containers stay on one line even when indentation is on, and there is no newline after
  // the final brace.
  EXPECT_EQ(write(*v, {.indent = true}),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"y\": [],\n    \"x\": 1.50\n  },\n"
            "  \"c\": \"\\u003c\"\n}");
  // Sorting reaches nested objects, so x comes before y inside a, but array elements keep their
  // order.
  EXPECT_EQ(write(*v, {.sortMembers = true}), R"({"a":{"x":1.50,"y":[]},"b":[1,{}],"c":"\u003c"})");
  EXPECT_EQ(write(*parse("[]"), {.indent = true}), "[]");
  EXPECT_EQ(write(*parse("{}"), {.indent = true}), "{}");
  EXPECT_EQ(write(*parse("null"), {.indent = true}), "null");

  // Byte order puts upper case before lower and non-ASCII last; equal names keep their order.
  EXPECT_EQ(write(*parse(R"({"\u00e9":0,"b":1,"B":2,"a":3,"a":4})"), {.sortMembers = true}),
            "{\"B\":2,\"a\":3,\"a\":4,\"b\":1,\"\xC3\xA9\":0}");

  auto built = Value::object();
  built.add("code", Value::string("X")).add("n", Value::number("1")).add("list", Value::array());
  // The mutable members() gives access to the stored value itself, so pushing here changes `built`
  // in place. back() is the list only because it was added last.
  built.members().back().value.push(Value::boolean(false)).push(Value::null());
  EXPECT_EQ(write(built), R"({"code":"X","n":1,"list":[false,null]})");
}

TEST(Writer, CanonicalFormOfRequestBodies) {
  struct Case {
    std::string_view in, want;
  };
  // The first two rows spell the same content with different order, spacing and escapes and must
  // produce identical text. Numbers are not normalised: 1.50 and 1e2 keep their spelling, so 1.5
  // and 1.50 would still give different output.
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
  // The rows sit on both sides of the switch to exponents: 1e-6 and 1e20 are written out, 1e-7 and
  // 1e21 are not. Exponents have no padding zeros but do carry a plus sign. The smallest double
  // prints as 5e-324 because that one digit is enough to read it back, and negative zero keeps its
  // sign.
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
