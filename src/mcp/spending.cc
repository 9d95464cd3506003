/*
 * Parses caps and keeps the running sum that quotes are charged against: reserving an id adds its
 * price once, and releasing it subtracts the recorded price so the id can be charged anew.
 */
#include "mcp/spending.h"

#include "mcp/failure.h"

namespace kelto::mcp {

std::optional<contracts::Rational> readCap(std::string_view text) {
  if (text.empty() || text.size() > 64 || !contracts::decimalPattern(text)) return std::nullopt;
  return contracts::exactDecimal(text);
}

Status Spending::reserve(const std::string& quoteId, const contracts::Rational& points) {
  if (!allowed()) return std::unexpected(failure(Code::SpendingNotAllowed));
  // Comes before the cap checks, so a repeat passes even when the total is used up.
  if (reserved_.contains(quoteId)) return {};
  if (points > *perTask_) return std::unexpected(failure(Code::OverTaskCap));
  if (submitted_ + points > *total_) return std::unexpected(failure(Code::OverTotalCap));
  reserved_.emplace(quoteId, points);
  submitted_ += points;
  return {};
}

void Spending::release(const std::string& quoteId) {
  auto it = reserved_.find(quoteId);
  if (it == reserved_.end()) return;
  submitted_ -= it->second;
  reserved_.erase(it);
}

}  // namespace kelto::mcp
