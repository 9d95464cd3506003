// The operator's caps on what this run of the server may submit, in exact arithmetic.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/amount.h"
#include "contracts/error.h"

namespace kelto::mcp {

// A cap as the operator writes it: a non-negative decimal number of points ("500", "12.5").
std::optional<contracts::Rational> readCap(std::string_view text);

class Spending {
 public:
  Spending(std::optional<contracts::Rational> perTask, std::optional<contracts::Rational> total)
      : perTask_(std::move(perTask)), total_(std::move(total)) {}

  // Whether the operator allowed spending at all (both caps given).
  bool allowed() const { return perTask_ && total_; }
  // Takes the quote's price from what is left under both caps, before its submission. A quote taken
  // already in this run costs nothing again, so a repeated call for it always goes through to kelto,
  // whose idempotency key then returns the first task. SpendingNotAllowed, OverTaskCap, OverTotalCap.
  Status reserve(const std::string& quoteId, const contracts::Rational& points);
  // Gives a reservation back after a submission that certainly created nothing.
  void release(const std::string& quoteId);
  const contracts::Rational& submitted() const { return submitted_; }

 private:
  std::optional<contracts::Rational> perTask_, total_;
  std::map<std::string, contracts::Rational, std::less<>> reserved_;
  contracts::Rational submitted_ = 0;
};

}  // namespace kelto::mcp
