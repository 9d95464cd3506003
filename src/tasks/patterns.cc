/*
 * Decides whether a whole string has the form of an identifier, key, error code, hash or decimal.
 * Prefixed ids, hashes and decimals are left to the contracts library; keys and error codes are
 * checked here one character at a time.
 */
#include "tasks/patterns.h"

#include <algorithm>

#include "contracts/amount.h"
#include "contracts/hash.h"

namespace kelto::tasks {

namespace {

bool keyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// Both bounds are inclusive, and with a min of at least 1 the empty string fails.
bool keyText(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), keyChar);
}

}  // namespace

bool taskId(std::string_view s) {
  return contracts::prefixedId(s, "tsk_");
}

bool quoteId(std::string_view s) {
  return contracts::prefixedId(s, "quo_");
}

bool outputId(std::string_view s) {
  return contracts::prefixedId(s, "out_");
}

bool assetId(std::string_view s) {
  return contracts::prefixedId(s, "ast_");
}

bool idempotencyKey(std::string_view s) {
  return keyText(s, 16, 128);
}

bool rateId(std::string_view s) {
  return keyText(s, 1, 200);
}

bool errorCode(std::string_view s) {
  // 101 is the first letter plus up to 100 more. The empty test must come before s[0] is read.
  if (s.empty() || s.size() > 101 || s[0] < 'A' || s[0] > 'Z') return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool hash(std::string_view s) {
  return contracts::hexHash(s);
}

bool decimal(std::string_view s) {
  return contracts::decimalPattern(s);
}

}  // namespace kelto::tasks
