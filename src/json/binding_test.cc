/*
 * Checks the typed value readers and the record reader built on them, in both modes. Documents are
 * parsed from literals and read through Fields, with readN standing in as a reader of nested
 * records; the number tables build each value straight from its literal. The record tests ask ok()
 * after the reads, as its answer depends on which members were named and on whether one was
 * refused.
 */
#include "json/binding.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/document.h"

namespace kelto::json {
namespace {

TEST(Fields, FoldedNamesLastWinsStrictRefusesUnknown) {
  auto v = parse(R"({"APIURL":"a","Id":1,"apiurl":"b","other":0,"none":null})");
  ASSERT_TRUE(v);
  Fields lenient(*v, Mode::Lenient);
  EXPECT_EQ(lenient.text("apiUrl"), "b");  // the last matching member wins
  EXPECT_EQ(lenient.integer("id"), 1);     // names match without regard to case
  EXPECT_EQ(lenient.value("missing"), nullptr);
  EXPECT_TRUE(lenient.value("none")->isNull());
  EXPECT_FALSE(lenient.has("none"));
  EXPECT_TRUE(lenient.has("id"));
  EXPECT_TRUE(lenient.ok());

  Fields strict(*v, Mode::Strict);
  EXPECT_EQ(strict.text("apiUrl"), "b");
  EXPECT_EQ(strict.integer("id"), 1);
  EXPECT_EQ(strict.text("none"), "");  // null reads as the zero value
  EXPECT_FALSE(strict.ok());           // "other" is not a member of this record
  // Naming the member is enough, whatever its value. ok() is worked out anew at each call, so it
  // can turn from false to true.
  strict.value("other");
  EXPECT_TRUE(strict.ok());

  for (const Mode mode : {Mode::Lenient, Mode::Strict}) {
    EXPECT_FALSE(Fields(*parse("[]"), mode).ok());
    EXPECT_FALSE(Fields(*parse("null"), mode).ok());
    Fields wrongType(*v, mode);
    EXPECT_EQ(wrongType.text("id"), "");
    // `id` was named by the read that refused it. The other members are named as well, so that in
    // Strict mode the wrong type alone is left to refuse the record.
    wrongType.value("apiUrl");
    wrongType.value("other");
    wrongType.value("none");
    EXPECT_FALSE(wrongType.ok());
    Fields refused(*parse("{}"), mode);
    refused.refuse();
    EXPECT_FALSE(refused.ok());
  }
}

// Refuses a value that is not an object, a member other than `n`, and an `n` that is not an
// integer; a missing `n` reads as 0.
std::optional<std::int64_t> readN(const Value& v) {
  Fields f(v, Mode::Strict);
  const std::int64_t n = f.integer("n");
  if (!f.ok()) return std::nullopt;
  return n;
}

TEST(Fields, MembersReadByTheirOwnReaders) {
  auto v = parse(R"({"s":"x","null":null,"one":{"n":1},"list":[{"n":1},{"n":2}],"bad":[{"n":1},{"n":"x"}]})");
  ASSERT_TRUE(v);
  Fields f(*v, Mode::Lenient);
  EXPECT_EQ(f.read("s", readString), "x");
  EXPECT_EQ(f.read("absent", readString), "");  // the reader decides what absent means
  EXPECT_EQ(f.optional("null", readN), std::nullopt);
  EXPECT_EQ(f.optional("absent", readN), std::nullopt);
  EXPECT_EQ(f.optional("one", readN), 1);
  EXPECT_EQ(f.optional("s", readString), "x");  // a reader of a pointer is handed one
  EXPECT_EQ(f.list("list", readN), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(f.list("null", readN).empty());
  EXPECT_TRUE(f.list("absent", readN).empty());
  EXPECT_TRUE(f.ok());

  // Each of these refuses the record it is read from.
  const std::function<void(Fields&)> refusing[] = {
      [](Fields& r) { r.read("s", readInt64); }, [](Fields& r) { r.optional("s", readN); },
      [](Fields& r) { r.list("bad", readN); },   [](Fields& r) { r.list("one", readN); },
      [](Fields& r) { r.texts("one"); },         [](Fields& r) { r.flag("s"); },
  };
  // A refusal lasts as long as its reader, so each case gets a new one. Lenient mode keeps the
  // members a case does not read from refusing the record.
  for (const auto& read : refusing) {
    Fields r(*v, Mode::Lenient);
    read(r);
    EXPECT_FALSE(r.ok());
  }
}

TEST(Bind, TypedReads) {
  auto v = parse(R"([null, "x", 1, true, ["a", null], ["a", 1]])");
  ASSERT_TRUE(v);
  const auto& it = v->items();
  EXPECT_EQ(readString(nullptr), "");
  EXPECT_EQ(readString(&it[0]), "");
  EXPECT_EQ(readString(&it[1]), "x");
  EXPECT_FALSE(readString(&it[2]));
  EXPECT_EQ(readBool(&it[0]), false);
  EXPECT_EQ(readBool(&it[3]), true);
  EXPECT_FALSE(readBool(&it[1]));
  EXPECT_EQ(readStringList(&it[0]), std::vector<std::string>{});
  EXPECT_EQ(readStringList(&it[4]), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(readStringList(&it[5]));
  EXPECT_FALSE(readStringList(&it[1]));
  auto maps = parse(R"([{"a": "1", "A": "2", "a": "3"}, {"a": null}, {"a": 1}, []])");
  ASSERT_TRUE(maps);
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(readStringMap(&it[0]), Map{});
  // Names are compared exactly, unlike in Fields: `A` stays apart from `a`, and the later `a`
  // replaces "1" with "3".
  EXPECT_EQ(readStringMap(&maps->items()[0]), (Map{{"A", "2"}, {"a", "3"}}));
  // A null member, a number and an array: null is refused inside a map although it becomes an
  // empty string inside a list.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(readStringMap(&maps->items()[i])) << i;
  EXPECT_EQ(readInt64(&it[0]), 0);
  EXPECT_FALSE(readInt64(&it[1]));

  struct IntCase {
    const char* literal;
    std::optional<std::int64_t> want;
  };
  // Both ends of int64 are read and one past the upper end is refused. 1.0 and 1e2 are whole
  // numbers, but their spelling refuses them.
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
  // The long integer with e300 is too large only because its digits add to the exponent, just as
  // 0.00000001e-316 is too small only because its fraction takes 8 more from it.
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
  // -0.0 equals 0.0, so the table could not show a lost sign; signbit does.
  auto negZero = numberAsDouble(Value::number("-1e-400"));
  ASSERT_TRUE(negZero);
  EXPECT_TRUE(*negZero == 0.0 && std::signbit(*negZero));
  EXPECT_FALSE(numberAsDouble(Value::string("1")));
}

}  // namespace
}  // namespace kelto::json
