/*
 * Checks exact amounts, decimal texts, timestamps and quote records, mostly through tables of
 * accepted and refused inputs. Expected amounts are rationals, so equality is exact and needs no
 * tolerance. The quote tests go through the JSON parser and writer as well, so a change in member
 * order or escaping there can fail them too.
 */
#include "contracts/amount.h"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"

namespace kelto::contracts {
namespace {

// "010" over "4" is 10/4, equal to 5/2. The limits are tested from both sides: 256 digits pass,
// even when 255 of them are leading zeros, and 257 fail in either part.
TEST(ExactAmount, ReadsDigitStringsExactly) {
  struct Case {
    std::string numerator, denominator;
    bool ok;
    Rational want;
  } cases[] = {
      {"010", "4", true, Rational(5, 2)},
      {"0", "7", true, Rational(0)},
      {std::string(256, '9'), std::string(255, '0') + "3", true, Rational(Integer(std::string(256, '9')), 3)},
      {"1", "0", false, {}},
      {"1", "000", false, {}},
      {"", "1", false, {}},
      {"1", "", false, {}},
      {std::string(257, '1'), "1", false, {}},
      {"1", std::string(257, '1'), false, {}},
      {"1.5", "1", false, {}},
      {"-1", "2", false, {}},
      {"+1", "2", false, {}},
      {" 1", "2", false, {}},
  };
  for (const auto& c : cases) {
    // ExactAmount declares its denominator first, so the braces take the parts in the reverse of
    // the usual order.
    auto v = exactAmount({c.denominator, c.numerator});
    ASSERT_EQ(v.has_value(), c.ok) << c.numerator << "/" << c.denominator;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.numerator << "/" << c.denominator;
    }
  }
}

// Eighteen fraction digits pass and nineteen fail. The long accepted case is 1000000000000000001
// over 10 to the 18th, a value that a double would round to 1.
TEST(ExactDecimal, ReadsDecimalTextExactly) {
  struct Case {
    std::string text;
    bool ok;
    Rational want;
  } cases[] = {
      {"0.5", true, Rational(1, 2)},
      {"007", true, Rational(7)},
      {"0.1", true, Rational(1, 10)},
      {"1.000000000000000001", true,
       Rational(Integer("1000000000000000001"), Integer("1000000000000000000"))},
      {"1.0000000000000000001", false, {}},
      {"1.", false, {}},
      {".5", false, {}},
      {"", false, {}},
      {"-1", false, {}},
      {"1e2", false, {}},
      {"1.2.3", false, {}},
  };
  for (const auto& c : cases) {
    auto v = exactDecimal(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
}

// The columns are the input, its full form and its form without fractional seconds. Trailing zeros
// of a fraction go, so ".500" comes back as ".5", while nine digits survive whole.
TEST(Timestamp, KeepsTheOffsetItWasWrittenIn) {
  struct Case {
    std::string text, full, seconds;
  } cases[] = {
      {"2026-10-24T08:00:00.500+08:00", "2026-10-24T08:00:00.5+08:00", "2026-10-24T08:00:00+08:00"},
      {"2026-10-24T00:30:00-05:30", "2026-10-24T00:30:00-05:30", "2026-10-24T00:30:00-05:30"},
      {"2026-10-24T08:00:00.123456789Z", "2026-10-24T08:00:00.123456789Z", "2026-10-24T08:00:00Z"},
      {"2026-10-24T08:00:00-00:00", "2026-10-24T08:00:00Z", "2026-10-24T08:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(timestampText(*t), c.full);
    EXPECT_EQ(timestampText(*t, false), c.seconds);
  }
  // 08:00 at +08:00 and 00:00 UTC are the same instant: the offset affects how a time is shown,
  // not the time compared.
  EXPECT_EQ(parseTimestamp("2026-10-24T08:00:00+08:00")->time, parseTimestamp("2026-10-24T00:00:00Z")->time);
  EXPECT_FALSE(parseTimestamp("2026-10-24 08:00:00Z"));
}

// Gives every field a value, so that a member dropped by the writer or the reader shows up in the
// round trip.
Quote sampleQuote() {
  Quote q;
  q.budgetPoints = "100";
  q.capabilityVersion = "c1";
  q.connectionVersion = "n1";
  q.estimatedPoints = {"2", "3"};
  q.expiresAt = *parseTimestamp("2026-10-24T08:00:00+08:00");
  q.id = "quo_1";
  // Amounts in braces are denominator first: points is 3/2 and saleCNY is 3/200.
  q.lines = {{{"2", "3"}, "1", "r1", {"200", "3"}, "image"}};
  q.modelId = "m";
  q.policyVersion = "p1";
  q.priceHash = "ph";
  q.priceVersion = "v1";
  q.requestHash = "rh";
  q.upstreamModelId = "u";
  return q;
}

TEST(QuoteRecord, WritesInOrderAndReadsBack) {
  const std::string text = json::write(quoteValue(sampleQuote()));
  EXPECT_EQ(
      text,
      R"({"budgetPoints":"100","capabilityVersion":"c1","connectionVersion":"n1",)"
      R"("estimatedPoints":{"denominator":"2","numerator":"3"},"expiresAt":"2026-10-24T08:00:00+08:00",)"
      R"("id":"quo_1","lines":[{"points":{"denominator":"2","numerator":"3"},"quantity":"1","rateId":"r1",)"
      R"("saleCNY":{"denominator":"200","numerator":"3"},"unit":"image"}],"modelId":"m",)"
      R"("policyVersion":"p1","priceHash":"ph","priceVersion":"v1","requestHash":"rh","upstreamModelId":"u"})");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  auto q = readQuote(&*doc);
  ASSERT_TRUE(q);
  // Quote has no equality operator, so the record read back is compared through its written text.
  EXPECT_EQ(json::write(quoteValue(*q)), text);
}

TEST(QuoteRecord, StrictReading) {
  // Malformed JSON also yields false, so a refusal case must be well-formed text to prove anything
  // about readQuote.
  auto read = [](std::string_view text) {
    auto doc = json::parse(text);
    return doc && readQuote(&*doc).has_value();
  };
  EXPECT_TRUE(read(R"({"BUDGETPOINTS":"1","lines":null,"estimatedPoints":null})"));
  EXPECT_FALSE(read(R"({"priority":1})"));
  EXPECT_FALSE(read(R"({"budgetPoints":100})"));
  EXPECT_FALSE(read(R"({"expiresAt":"tomorrow"})"));
  EXPECT_FALSE(read(R"({"lines":{}})"));
  EXPECT_FALSE(read(R"({"lines":[{"points":{"numerator":1}}]})"));
  // The unknown member sits two levels down, which shows that strictness reaches the nested
  // records.
  EXPECT_FALSE(read(R"({"lines":[{"points":{"numerator":"1","scale":"2"}}]})"));
  EXPECT_FALSE(read("[]"));
}

}  // namespace
}  // namespace kelto::contracts
