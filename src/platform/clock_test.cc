/*
 * Checks the RFC 3339 parser and formatter and the HTTP date parser against instants given as Unix
 * seconds. The tables pair a text with the instant it stands for, or with nullopt when it must be
 * refused. Formatted texts are also parsed back, so the two directions have to agree to the
 * nanosecond.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/clock.h"

namespace kelto::platform {
namespace {

using namespace std::chrono;

// The nanoseconds count forward even before 1970: at(-1, 750000000) is a quarter of a second
// before the epoch, 23:59:59.75. The explicit cast lets this compile where the system clock ticks
// more coarsely than nanoseconds.
Time at(std::int64_t secs, std::int64_t nanos = 0) {
  return Time{duration_cast<Time::duration>(seconds{secs} + nanoseconds{nanos})};
}

TEST(Clock, ParseRFC3339) {
  struct Case {
    std::string_view text;
    std::optional<Time> want;
  };
  // Offsets are subtracted to reach UTC: 16:00 at +08:00 and 03:30 at -04:30 are both 08:00Z. The
  // year 2000 has a 29 February and 1900 has none, as only centuries divisible by 400 are leap
  // years. A leap second (:60) is refused like any other second above 59.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", at(0)},
      {"2026-10-24T08:00:00Z", at(1792828800)},
      {"2026-10-24t08:00:00z", at(1792828800)},
      {"2026-10-24T16:00:00+08:00", at(1792828800)},
      {"2026-10-24T03:30:00-04:30", at(1792828800)},
      {"2026-10-24T08:00:00-00:00", at(1792828800)},
      {"2026-10-24T08:00:00.5Z", at(1792828800, 500000000)},
      {"2026-10-24T08:00:00.000000001Z", at(1792828800, 1)},
      {"2026-10-24T08:00:00.1234567899Z", at(1792828800, 123456789)},  // beyond nanoseconds: dropped
      {"2000-02-29T00:00:00Z", at(951782400)},
      {"1969-12-31T23:59:59.75Z", at(-1, 750000000)},
      // Out of range fields.
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T23:60:00Z", std::nullopt},
      {"2026-01-01T23:59:60Z", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00+08:60", std::nullopt},
      {"3000-01-01T00:00:00Z", std::nullopt},  // not representable
      // Malformed.
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00+0800", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Z ", std::nullopt},
      {"+2026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
}

TEST(Clock, FormatRFC3339TrimsFraction) {
  // Only trailing zeros go: 123450000 ns loses four and prints as .12345, while 1 ns needs all
  // nine digits. The last row is one nanosecond before the epoch, which must round down to the day
  // before, not towards zero to 1970-01-01.
  const std::pair<Time, std::string_view> cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1792828800, 500000000), "2026-10-24T08:00:00.5Z"},
      {at(1792828800, 123450000), "2026-10-24T08:00:00.12345Z"},
      {at(1792828800, 1), "2026-10-24T08:00:00.000000001Z"},
      {at(951782400 + 86399), "2000-02-29T23:59:59Z"},
      {at(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(formatRFC3339(t), text);
    EXPECT_EQ(parseRFC3339(text), t) << text;
  }
}

TEST(Clock, ParseHTTPDate) {
  // A fixed reference keeps the two-digit-year rows independent of the day the test runs. With
  // 2026 the limit is 2076: 76 gives 1976 first and moves up to 2076, but 77 stays 1977 because
  // 2077 is 51 years ahead.
  const Time reference = at(1780272000);  // 2026-06-01
  const Time rfcExample = at(784111777);  // 1994-11-06 08:49:37 UTC
  struct Case {
    std::string_view text;
    std::optional<Time> want;
  };
  // The weekday must be a known name in the form's own length, short or long, but is not compared
  // with the date.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},
      {"Sun Nov  6 08:49:37 1994", rfcExample},
      {"Sun Nov 06 08:49:37 1994", rfcExample},
      // Two-digit years: at most 50 years ahead of the reference, else the century before.
      {"Wednesday, 01-Jan-30 00:00:00 GMT", at(1893456000)},
      {"Wednesday, 01-Jan-76 00:00:00 GMT", at(3345062400)},
      {"Saturday, 01-Jan-77 00:00:00 GMT", at(220924800)},
      // Names, zone and spacing are exact.
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun,06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      // Values out of range.
      {"Thu, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text, reference), c.want) << c.text;
  // The overload without a reference reads the real clock, so it is given a four-digit year, whose
  // result does not depend on it.
  EXPECT_EQ(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), rfcExample);
}

}  // namespace
}  // namespace kelto::platform
