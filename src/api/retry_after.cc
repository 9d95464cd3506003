/*
 * Sends a value of digits alone down the number path and tries everything else as an HTTP date, so
 * "+5" or "1.5" fails both.
 */
#include "api/retry_after.h"

#include <algorithm>
#include <charconv>

namespace kelto::api {

std::optional<RetryAfter> readRetryAfter(std::string_view value, platform::Time now) {
  const bool digits =
      !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    std::chrono::seconds::rep n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars leaves `n` at 0 on overflow, which would read as no pause at all.
    if (ec == std::errc::result_out_of_range) return RetryAfter{std::chrono::seconds::max(), std::nullopt};
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return RetryAfter{std::chrono::seconds(n), std::nullopt};
  }
  if (auto date = platform::parseHTTPDate(value, now)) return RetryAfter{std::nullopt, *date};
  return std::nullopt;
}

}  // namespace kelto::api
