/*
 * Converts digit and decimal texts to exact rationals, RFC 3339 texts to an instant plus offset,
 * and quote records to JSON and back. Texts are checked before they are converted, and
 * exactDecimal relies on this when it dereferences digitsValue without a test. Readers and writers
 * nest alike, Quote over QuoteLine over ExactAmount, and a record reader collects its members
 * through one Fields object whose ok() decides the outcome at the end. Bad input yields nullopt,
 * and no state is kept between calls.
 */
#include "contracts/amount.h"

#include "json/binding.h"

namespace kelto::contracts {

namespace {

// Caps the numerator and denominator texts before any big-integer work, since digitsValue has no
// length limit of its own.
constexpr std::size_t kMaxAmountDigits = 256;
constexpr std::size_t kMaxFractionDigits = 18;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Empty text is refused, which is what makes decimalPattern reject "1." and ".5".
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Integer pow10(std::size_t n) {
  Integer p = 1;
  for (std::size_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// Two ASCII digits at `at`, or -1.
int twoDigits(std::string_view s, std::size_t at) {
  // The length test must stay first: it keeps the two index reads inside the text.
  if (at + 2 > s.size() || !isDigit(s[at]) || !isDigit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

json::Value str(const std::string& s) {
  return json::Value::string(s);
}

}  // namespace

std::optional<Integer> digitsValue(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  // Builds the value from the left: "010" goes 0, 1, 10, so leading zeros add nothing.
  Integer v = 0;
  for (const char c : s) {
    v *= 10;
    v += c - '0';
  }
  return v;
}

std::optional<Rational> exactAmount(const ExactAmount& a) {
  if (a.numerator.size() > kMaxAmountDigits || a.denominator.size() > kMaxAmountDigits) return std::nullopt;
  auto n = digitsValue(a.numerator);
  auto d = digitsValue(a.denominator);
  // A denominator such as "000" passes the digit check, so zero is tested on the value;
  // constructing a Rational over zero would throw.
  if (!n || !d || d->is_zero()) return std::nullopt;
  return Rational(*n, *d);
}

bool decimalPattern(std::string_view s) {
  // Splits at the first dot. In "1.2.3" the second dot lands in the fraction, where allDigits
  // refuses it.
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return allDigits(s);
  const std::string_view fraction = s.substr(dot + 1);
  return allDigits(s.substr(0, dot)) && allDigits(fraction) && fraction.size() <= kMaxFractionDigits;
}

std::optional<Rational> exactDecimal(std::string_view s) {
  if (!decimalPattern(s)) return std::nullopt;
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos) return Rational(*digitsValue(s));
  // Joins the digits around the dot and divides by the matching power of ten: "0.5" becomes "05",
  // or 5, over 10, which reduces to 1/2.
  std::string digits(s.substr(0, dot));
  digits += s.substr(dot + 1);
  return Rational(*digitsValue(digits), pow10(s.size() - dot - 1));
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
  auto time = platform::parseRFC3339(text);
  // An empty text must not get through: back() would be undefined on it, and zero() would take the
  // result for an absent time.
  if (!time || text.empty()) return std::nullopt;
  Timestamp t{std::string(text), *time, std::chrono::seconds{0}};
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    // parseRFC3339 accepted the text, so it ends in "+hh:mm" or "-hh:mm".
    const std::size_t at = text.size() - 6;
    // In "2026-10-24T08:00:00+08:00", 25 characters long, the sign is at 19, the hours start at 20
    // and the minutes at 23.
    const int h = twoDigits(text, at + 1), m = twoDigits(text, at + 4);
    if (h < 0 || m < 0) return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    t.offset = std::chrono::seconds{(h * 3600 + m * 60) * (text[at] == '-' ? -1 : 1)};
  }
  return t;
}

// Null and an empty string differ: null is the zero time, while "" goes to parseTimestamp and is
// refused.
std::optional<Timestamp> readTimestamp(const json::Value* v) {
  if (v == nullptr || v->isNull()) return Timestamp{};
  if (!v->isString()) return std::nullopt;
  return parseTimestamp(v->text());
}

std::string timestampText(const Timestamp& t, bool fraction) {
  platform::Time local = t.time + t.offset;
  // floor rounds towards the past, so times before the epoch also drop to the start of their
  // second.
  if (!fraction) local = std::chrono::floor<std::chrono::seconds>(local);
  // Formatting the local wall-clock time as if it were UTC, then swapping the zone, keeps the offset.
  std::string out = platform::formatRFC3339(local);
  const auto secs = t.offset.count();
  // A zero offset keeps the "Z", so a time written with "-00:00" is shown with "Z".
  if (secs == 0) return out;
  out.pop_back();
  // The sign is taken off before dividing, so the digits come from non-negative numbers: -19800
  // gives 19800, then 5 hours and 330 % 60 = 30 minutes.
  const auto a = secs < 0 ? -secs : secs;
  const auto h = a / 3600, m = a / 60 % 60;
  out += secs < 0 ? '-' : '+';
  out += static_cast<char>('0' + h / 10);
  out += static_cast<char>('0' + h % 10);
  out += ':';
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  return out;
}

json::Value exactAmountValue(const ExactAmount& a) {
  json::Value v = json::Value::object();
  v.add("denominator", str(a.denominator)).add("numerator", str(a.numerator));
  return v;
}

json::Value quoteLineValue(const QuoteLine& l) {
  json::Value v = json::Value::object();
  v.add("points", exactAmountValue(l.points))
      .add("quantity", str(l.quantity))
      .add("rateId", str(l.rateId))
      .add("saleCNY", exactAmountValue(l.saleCNY))
      .add("unit", str(l.unit));
  return v;
}

json::Value quoteValue(const Quote& q) {
  json::Value lines = json::Value::array();
  for (const QuoteLine& l : q.lines) lines.push(quoteLineValue(l));
  json::Value v = json::Value::object();
  // An absent expiry is written as the year 1 text, because readTimestamp would refuse an empty
  // string.
  v.add("budgetPoints", str(q.budgetPoints))
      .add("capabilityVersion", str(q.capabilityVersion))
      .add("connectionVersion", str(q.connectionVersion))
      .add("estimatedPoints", exactAmountValue(q.estimatedPoints))
      .add("expiresAt", str(q.expiresAt.zero() ? "0001-01-01T00:00:00Z" : timestampText(q.expiresAt)))
      .add("id", str(q.id))
      .add("lines", std::move(lines))
      .add("modelId", str(q.modelId))
      .add("policyVersion", str(q.policyVersion))
      .add("priceHash", str(q.priceHash))
      .add("priceVersion", str(q.priceVersion))
      .add("requestHash", str(q.requestHash))
      .add("upstreamModelId", str(q.upstreamModelId));
  return v;
}

std::optional<ExactAmount> readExactAmount(const json::Value* v) {
  // An absent amount becomes two empty strings. That is accepted here and refused later by
  // exactAmount, so a caller needing a value must convert it.
  if (v == nullptr || v->isNull()) return ExactAmount{};
  json::Fields f(*v, json::Mode::Strict);
  ExactAmount a;
  a.denominator = f.text("denominator");
  a.numerator = f.text("numerator");
  if (!f.ok()) return std::nullopt;
  return a;
}

std::optional<QuoteLine> readQuoteLine(const json::Value* v) {
  if (v == nullptr || v->isNull()) return QuoteLine{};
  json::Fields f(*v, json::Mode::Strict);
  QuoteLine l;
  // The nested reader's nullopt makes this record fail too, so a bad amount inside a line refuses
  // the whole quote.
  l.points = f.read("points", readExactAmount);
  l.quantity = f.text("quantity");
  l.rateId = f.text("rateId");
  l.saleCNY = f.read("saleCNY", readExactAmount);
  l.unit = f.text("unit");
  if (!f.ok()) return std::nullopt;
  return l;
}

std::optional<Quote> readQuote(const json::Value* v) {
  if (v == nullptr || v->isNull()) return Quote{};
  json::Fields f(*v, json::Mode::Strict);
  Quote q;
  q.budgetPoints = f.text("budgetPoints");
  q.capabilityVersion = f.text("capabilityVersion");
  q.connectionVersion = f.text("connectionVersion");
  q.estimatedPoints = f.read("estimatedPoints", readExactAmount);
  q.expiresAt = f.read("expiresAt", readTimestamp);
  q.id = f.text("id");
  // A null list reads as no lines, while an object in its place is refused.
  q.lines = f.list("lines", readQuoteLine);
  q.modelId = f.text("modelId");
  q.policyVersion = f.text("policyVersion");
  q.priceHash = f.text("priceHash");
  q.priceVersion = f.text("priceVersion");
  q.requestHash = f.text("requestHash");
  q.upstreamModelId = f.text("upstreamModelId");
  if (!f.ok()) return std::nullopt;
  return q;
}

}  // namespace kelto::contracts
