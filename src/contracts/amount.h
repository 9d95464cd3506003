// Exact amounts of points and yuan, decimal texts read exactly, and the quote records with their JSON
// forms. No floating point touches an amount: values are arbitrary-precision rationals.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define KELTO_HEADER_WITHOUT_STREAMS <boost/multiprecision/cpp_int.hpp>
#include "contracts/include_without_streams.h"

#include "json/document.h"
#include "platform/clock.h"

namespace kelto::contracts {

using Integer = boost::multiprecision::cpp_int;
using Rational = boost::multiprecision::cpp_rational;

// An exact non-negative rational as two strings of decimal digits.
struct ExactAmount {
  std::string denominator;
  std::string numerator;
};

// numerator/denominator when both are 1 to 256 ASCII digits and the denominator is not zero.
std::optional<Rational> exactAmount(const ExactAmount& a);

// One or more ASCII digits read in base ten (leading zeros allowed, no sign, any length).
std::optional<Integer> digitsValue(std::string_view s);

// Text of the form digits, optionally "." and 1 to 18 digits (no length limit of its own).
bool decimalPattern(std::string_view s);

// The exact value of a text matching decimalPattern ("0.5" is 1/2, "007" is 7).
std::optional<Rational> exactDecimal(std::string_view s);

// An RFC 3339 time as the server wrote it: the instant, and the offset it was written in, so that it
// can be shown again in that offset. A default-constructed one is the zero time.
struct Timestamp {
  std::string text;
  platform::Time time{};
  std::chrono::seconds offset{0};  // local time's distance ahead of UTC

  bool zero() const { return text.empty(); }
};

std::optional<Timestamp> parseTimestamp(std::string_view text);
// The one reader of a time member: missing or null is the zero time; nullopt for a member that is not
// an RFC 3339 string.
std::optional<Timestamp> readTimestamp(const json::Value* v);
// RFC 3339 in the offset it was given ("Z" for UTC), fractional seconds as needed or dropped.
std::string timestampText(const Timestamp& t, bool fraction = true);

struct QuoteLine {
  ExactAmount points;
  std::string quantity;
  std::string rateId;
  ExactAmount saleCNY;
  std::string unit;
};

struct Quote {
  std::string budgetPoints;
  std::string capabilityVersion;
  std::string connectionVersion;
  ExactAmount estimatedPoints;
  Timestamp expiresAt;
  std::string id;
  std::vector<QuoteLine> lines;
  std::string modelId;
  std::string policyVersion;
  std::string priceHash;
  std::string priceVersion;
  std::string requestHash;
  std::string upstreamModelId;
};

// JSON forms with the members in declaration order.
json::Value exactAmountValue(const ExactAmount& a);
json::Value quoteLineValue(const QuoteLine& l);
json::Value quoteValue(const Quote& q);

// Strict readers: names match without regard to letter case (the last of a repeated name wins),
// a member the record lacks is refused, a value of the wrong JSON type is refused, and a missing or
// null member keeps its zero value. Value checks are the callers'.
std::optional<ExactAmount> readExactAmount(const json::Value* v);
std::optional<QuoteLine> readQuoteLine(const json::Value* v);
std::optional<Quote> readQuote(const json::Value* v);

}  // namespace kelto::contracts
