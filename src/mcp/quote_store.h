// The quotes this server made, kept owner-only beside kelto's own state so that a restarted server still
// honours a repeated paid call for one of them until it expires. Only a quote kept here can be spent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/amount.h"
#include "contracts/error.h"
#include "platform/clock.h"

namespace kelto::mcp {

// What a paid call needs of a kept quote.
struct KeptQuote {
  std::string id;
  std::string json;  // the quote record as kelto printed it, for the child's --input file
  std::string modelId;
  contracts::Rational points;               // its estimatedPoints
  std::optional<contracts::Rational> yuan;  // the sum of its lines' saleCNY, when every line has one
  std::string expiresAt;                    // as kelto printed it
  platform::Time expires{};
};

// The quote record `json` (the data of kelto's quote envelope) read for keeping; nullopt when it lacks
// an id of the media API's form, a readable price or expiry.
std::optional<KeptQuote> readQuote(std::string_view json);

class QuoteStore {
 public:
  // Quotes are kept in `dir`, created owner-only on the first save; nothing is touched before.
  explicit QuoteStore(std::string dir) : dir_(std::move(dir)) {}

  // Keeps the quote record (replacing one of the same id), then removes the kept quotes that have
  // expired: they can no longer be spent.
  Status save(const KeptQuote& quote);
  // The kept quote of that id; nullopt when this server never made it (or the id is malformed).
  std::optional<KeptQuote> find(std::string_view id) const;

 private:
  // Spares `kept`, the quote just stored.
  void removeExpired(std::string_view kept) const;

  std::string dir_;
};

}  // namespace kelto::mcp
