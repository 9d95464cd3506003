/*
 * Checks the tokenizer in two ways. The grammar and string-decoding tables go through parse from
 * the document header, so they cover whole texts, including what follows the top-level value. The
 * test of offsets and more() drives a Tokenizer directly, because the order of calls matters
 * there.
 */
#include "json/tokenizer.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/document.h"

namespace kelto::json {
namespace {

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

  // Held as std::string because the last entry contains a real NUL byte, at which a plain C string
  // would end. The no-break space and the form feed are here because only four characters count as
  // JSON white space.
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
  struct Want {
    TokenKind kind;
    std::string_view text;
    // The exact source bytes of the token, quotes included, against which begin and end are
    // checked.
    std::string_view raw;
  };
  const Want want[] = {
      {TokenKind::BeginObject, "", "{"}, {TokenKind::Name, "a", "\"a\""},   {TokenKind::BeginArray, "", "["},
      {TokenKind::Number, "1", "1"},     {TokenKind::String, "x", "\"x\""}, {TokenKind::EndArray, "", "]"},
      {TokenKind::Name, "b", "\"b\""},   {TokenKind::Null, "", "null"},     {TokenKind::EndObject, "", "}"},
      {TokenKind::End, "", ""},
  };
  for (const auto& w : want) {
    auto tok = t.next();
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->kind, w.kind);
    EXPECT_EQ(tok->text, w.text);
    // For End both offsets are equal, so the slice is empty.
    EXPECT_EQ(text.substr(tok->begin, tok->end - tok->begin), w.raw);
  }
  // Asking again after the end repeats End and is no error.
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
  // more() left the closing bracket unread, so it still arrives as a token.
  EXPECT_EQ(m.next()->kind, TokenKind::EndArray);

  Tokenizer trailing("[1,]");
  trailing.next();
  EXPECT_TRUE(trailing.more());
  trailing.next();
  // The comma is consumed and promises another element; the bracket in its place is noticed only
  // by the next() below.
  EXPECT_TRUE(trailing.more());
  EXPECT_FALSE(trailing.next());
  EXPECT_TRUE(trailing.failed());
  // A failed tokenizer reports no further elements, so a loop on more() ends.
  EXPECT_FALSE(trailing.more());

  Tokenizer missingComma("[1 2]");
  missingComma.next();
  missingComma.more();
  missingComma.next();
  // The 2 is neither a comma nor a closing delimiter, so more() itself fails the tokenizer.
  EXPECT_FALSE(missingComma.more());
  EXPECT_TRUE(missingComma.failed());

  Tokenizer empty("{}");
  empty.next();
  EXPECT_FALSE(empty.more());
  // The false for an empty object is a normal end, which failed() tells apart from an error.
  EXPECT_FALSE(empty.failed());
}

TEST(Tokenizer, DecodesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;  // the literal's content between the quotes
    std::string want;
  };
  // The cases cover simple escapes, surrogate pairs and their broken forms, then raw UTF-8. The
  // number of replacements matters: a truncated E2 82 gives one, while ED A0 80 gives three,
  // because A0 cannot follow ED and each byte then fails alone. The last input is split into two
  // literals since b would otherwise be read as part of the hex escape.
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
    // The quotes are added here, so each input must be valid as the inside of a JSON string.
    auto v = parse("\"" + c.in + "\"");
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kelto::json
