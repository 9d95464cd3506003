// The one reader of "Retry-After": a pause in seconds or an HTTP date. What a pause is worth, and how
// long a client waits at most, is the calling client's rule.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace kelto::api {

// A "Retry-After" value in one of its two forms.
struct RetryAfter {
  std::optional<std::chrono::seconds>
      seconds;                         // digits only; a number too large for any clock reads as the largest
  std::optional<platform::Time> date;  // an HTTP date in any of the three forms HTTP allows
};

// Reads a header value; nullopt when it is neither form (a sign, a space or a fraction included).
// `now` places the two-digit years of the oldest date form.
std::optional<RetryAfter> readRetryAfter(std::string_view value, platform::Time now);

}  // namespace kelto::api
