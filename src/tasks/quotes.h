// Quote answers and saved quotes: the member-set checks on their raw JSON, the value rules a quote
// must meet wherever it comes from, and the reader of a saved quote.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "contracts/error.h"
#include "contracts/quote.h"
#include "platform/clock.h"

namespace kelto::tasks {

// A quote, a task's or a voice training's, is short-lived; one valid for longer than this is not what
// the service promises.
inline constexpr auto kMaxQuoteLife = std::chrono::minutes(15);
// The largest saved quote read back, a task's or a voice training's.
inline constexpr std::size_t kMaxSavedQuote = 262144;

// One JSON value, nothing but white space after it, no value deeper than 16 containers, and no
// object naming a member twice once names are lower-cased (so "state" and "State" collide).
bool unambiguousBillingJSON(std::string_view text);

// A body that passes unambiguousBillingJSON and is an object with either a non-null "data" and no
// "error", or a non-null "error" and no "data" (exact names; other members are not looked at).
bool billingEnvelope(std::string_view body);

// An object with exactly the members "numerator" and "denominator", neither null.
bool exactFields(std::string_view raw);

// The raw quote has exactly its 13 members, none null, with amounts and lines of the right shape.
bool quoteFields(std::string_view raw);

// A decimal text of at most 64 characters (digits, optionally "." and 1 to 18 digits), read exactly.
std::optional<contracts::Rational> decimalAmount(std::string_view s);

// The exact sum of the lines' points: 1 to 64 lines, each with a rate id not used before, a unit, a
// decimal quantity, and exact points equal to 100 times its exact price in yuan; nullopt otherwise.
std::optional<contracts::Rational> linesTotal(const std::vector<contracts::QuoteLine>& lines);

// Every value rule of a quote: ids and hashes, non-empty versions, 1 to 64 lines, an exact estimate
// within the budget that equals the sum of the lines, each line priced at 100 points per yuan, and
// the stricter line rules of personal-voice synthesis.
bool validQuote(const contracts::Quote& q);

// Reads a saved quote: the bare quote object or the {"data":...} envelope printed for it. Every
// failure is INPUT_INVALID. The expiry is not compared with the clock.
Result<contracts::Quote> DecodeQuote(std::string_view bytes);

// Whether a quote answer belongs to the request that was sent: a valid quote for the same model, the
// budget echoed byte for byte ("100" is not "100.0"), the hash of the bytes sent, and an expiry after
// `now` and no more than 15 minutes ahead of it.
bool acceptQuote(const contracts::Quote& q, const contracts::QuoteCreateRequest& request,
                 std::string_view requestHash, platform::Time now);

}  // namespace kelto::tasks
