/*
 * Decides whether a quote, fresh or saved, can be relied on. Checks run in two layers: the raw
 * JSON is tested for ambiguity and exact member sets, which a decoded record can no longer show,
 * and then the decoded values are tested with exact rational arithmetic. DecodeQuote takes saved
 * bytes through both layers, while acceptQuote applies the value rules to a decoded answer and
 * ties it to the request and the clock. linesTotal supplies the sum that validQuote compares with
 * the estimate.
 */
#include "tasks/quotes.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "contracts/hash.h"
#include "contracts/quote.h"
#include "contracts/voice_preparation.h"
#include "json/checks.h"
#include "json/document.h"
#include "tasks/failure.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

constexpr int kBillingDepth = 16;
constexpr std::size_t kMaxDecimal = 64;
constexpr std::size_t kMaxLines = 64;

constexpr std::array<std::string_view, 13> kQuoteMembers = {"id",
                                                            "modelId",
                                                            "upstreamModelId",
                                                            "capabilityVersion",
                                                            "connectionVersion",
                                                            "policyVersion",
                                                            "priceVersion",
                                                            "priceHash",
                                                            "requestHash",
                                                            "expiresAt",
                                                            "budgetPoints",
                                                            "estimatedPoints",
                                                            "lines"};
constexpr std::array<std::string_view, 5> kLineMembers = {"rateId", "unit", "quantity", "points", "saleCNY"};

using Members = json::MembersByName;

// Exactly the named members, none of them null.
template <std::size_t N>
bool exactlyNonNull(const Members& m, const std::array<std::string_view, N>& names) {
  // Equal counts plus every name found leaves no room for an extra member, as the names in each
  // table are distinct.
  if (m.size() != N) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) {
    auto it = m.find(n);
    return it != m.end() && !it->second->isNull();
  });
}

bool exactFieldsValue(const json::Value& v) {
  auto m = json::membersByName(v);
  return m && exactlyNonNull<2>(*m, {"numerator", "denominator"});
}

std::optional<contracts::Rational> budget(std::string_view s) {
  // The length is capped before the text is converted, which bounds the size of the numbers the
  // exact arithmetic carries.
  if (s.size() > kMaxDecimal) return std::nullopt;
  return contracts::exactDecimal(s);
}

}  // namespace

bool unambiguousBillingJSON(std::string_view text) {
  return json::unambiguous(text, kBillingDepth);
}

bool billingEnvelope(std::string_view body) {
  // Runs before the lookup by name, so that no member found below has a second one competing with
  // it.
  if (!unambiguousBillingJSON(body)) return false;
  auto doc = json::parse(body);
  if (!doc) return false;
  auto m = json::membersByName(*doc);
  if (!m) return false;
  auto data = m->find("data"), error = m->find("error");
  const bool hasData = data != m->end(), hasError = error != m->end();
  // Exactly one of the two may be present; a body with both, or with neither, falls through to
  // false.
  if (hasData && !hasError) return !data->second->isNull();
  if (hasError && !hasData) return !error->second->isNull();
  return false;
}

bool exactFields(std::string_view raw) {
  auto doc = json::parse(raw);
  return doc && exactFieldsValue(*doc);
}

bool quoteFields(std::string_view raw) {
  if (!unambiguousBillingJSON(raw)) return false;
  auto doc = json::parse(raw);
  if (!doc) return false;
  auto m = json::membersByName(*doc);
  // The at() lookups below depend on this check having found every name.
  if (!m || !exactlyNonNull(*m, kQuoteMembers)) return false;
  if (!exactFieldsValue(*m->at("estimatedPoints"))) return false;
  const json::Value& lines = *m->at("lines");
  if (!lines.isArray()) return false;
  // An empty array passes here, as all_of holds for no elements; linesTotal is what refuses a
  // quote without lines.
  return std::all_of(lines.items().begin(), lines.items().end(), [](const json::Value& line) {
    auto lm = json::membersByName(line);
    return lm && exactlyNonNull(*lm, kLineMembers) && exactFieldsValue(*lm->at("points")) &&
           exactFieldsValue(*lm->at("saleCNY"));
  });
}

std::optional<contracts::Rational> decimalAmount(std::string_view s) {
  return budget(s);
}

std::optional<contracts::Rational> linesTotal(const std::vector<contracts::QuoteLine>& lines) {
  if (lines.empty() || lines.size() > kMaxLines) return std::nullopt;
  contracts::Rational sum = 0;
  std::set<std::string_view> rates;
  for (const contracts::QuoteLine& line : lines) {
    auto quantity = budget(line.quantity);
    auto points = contracts::exactAmount(line.points);
    auto sale = contracts::exactAmount(line.saleCNY);
    // The optionals are tested before *sale and *points are read. Prices compare as fractions with
    // no rounding: a sale of 3/100 needs exactly 3 points, and 1/3 needs exactly 100/3.
    if (!quantity || !points || !sale || line.rateId.empty() || line.unit.empty() ||
        !rates.insert(line.rateId).second || *sale * 100 != *points) {
      return std::nullopt;
    }
    sum += *points;
  }
  return sum;
}

bool validQuote(const contracts::Quote& q) {
  if (!quoteId(q.id) || !hash(q.priceHash) || !hash(q.requestHash)) return false;
  for (const std::string* s : {&q.modelId, &q.upstreamModelId, &q.capabilityVersion, &q.connectionVersion,
                               &q.policyVersion, &q.priceVersion}) {
    if (s->empty()) return false;
  }
  if (q.expiresAt.zero()) return false;

  auto limit = budget(q.budgetPoints);
  auto estimated = contracts::exactAmount(q.estimatedPoints);
  auto sum = linesTotal(q.lines);
  // An estimate equal to the budget passes, so 100 against "100" is accepted; a budget of zero is
  // not.
  if (!limit || *limit <= 0 || !estimated || *estimated > *limit || !sum || *sum != *estimated) return false;
  // Quotes for other models are finished here; the unit rules below bind only the voice clone
  // model.
  if (q.modelId != contracts::kVoiceCloneModel) return true;

  int characterLines = 0, slotLines = 0;
  for (const contracts::QuoteLine& line : q.lines) {
    const contracts::Rational quantity = *budget(line.quantity);  // linesTotal read it
    if (line.unit == "character") {
      // A denominator of 1 means a whole number: "12.0" reads as 12 and passes, "12.5" is 25/2 and
      // fails.
      if (quantity <= 0 || boost::multiprecision::denominator(quantity) != 1) return false;
      ++characterLines;
    } else if (line.unit == "voice_slot") {
      if (quantity != 1) return false;
      ++slotLines;
    } else {
      return false;
    }
  }
  // Both units are counted because linesTotal bars only a repeated rate id, so two character lines
  // with different rates would get this far.
  return characterLines == 1 && slotLines <= 1;
}

Result<contracts::Quote> DecodeQuote(std::string_view bytes) {
  const auto invalid = [] { return std::unexpected(failure(Code::InputInvalid)); };
  // Size is tested first, so oversized input is turned away before any parsing.
  if (bytes.empty() || bytes.size() > kMaxSavedQuote || !unambiguousBillingJSON(bytes)) return invalid();
  auto doc = json::parse(bytes);
  if (!doc || !doc->isObject()) return invalid();
  // The envelope that `quotes create --json` prints is accepted as it stands.
  std::string_view text = bytes;
  const json::Value* quote = &*doc;
  // A bare quote has 13 members, so an object whose single member is "data" cannot be mistaken for
  // one.
  if (doc->members().size() == 1 && doc->members()[0].name == "data") {
    quote = &doc->members()[0].value;
    // text must follow quote into the envelope, because quoteFields checks raw text and would
    // refuse the wrapper's own member set. quote points into doc, so doc has to stay alive until
    // readQuote is done.
    text = json::rawText(bytes, *quote);
  }
  if (!quoteFields(text)) return invalid();
  auto q = contracts::readQuote(quote);
  if (!q || !validQuote(*q)) return invalid();
  return std::move(*q);
}

bool acceptQuote(const contracts::Quote& q, const contracts::QuoteCreateRequest& request,
                 std::string_view requestHash, platform::Time now) {
  const platform::Time expires = q.expiresAt.time;
  // The window is open at now and closed at its far end: at 12:00 an expiry of 12:00 is refused,
  // 12:15 is accepted and 12:15:01 is refused.
  return validQuote(q) && q.modelId == request.modelId && q.budgetPoints == request.budgetPoints &&
         q.requestHash == requestHash && expires > now && expires <= now + kMaxQuoteLife;
}

}  // namespace kelto::tasks
