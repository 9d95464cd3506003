// Wall-clock time and the time texts the services use.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::platform {

class Context;

using Time = std::chrono::system_clock::time_point;

Time now();

// The time seam of everything that reads the clock or waits: the program uses systemClock(); tests put
// in a clock that moves only when something waits on it.
struct Clock {
  std::function<Time()> now;
  // Waits until `t` (at once when it has passed) or until the run is cancelled, whichever comes first.
  // Returns false when the run was cancelled.
  std::function<bool(const Context& ctx, Time t)> wait;
};

// The wall clock; its waits sleep on the run's context and follow changes of the wall clock.
Clock systemClock();

// RFC 3339 date-time ("2026-10-24T08:00:00.5Z", "...+08:00"), fractional seconds optional.
std::optional<Time> parseRFC3339(std::string_view text);
// RFC 3339 in UTC with fractional seconds as needed ("2026-10-24T08:00:00.5Z").
std::string formatRFC3339(Time t);

// An HTTP date in any of the three forms HTTP allows (IMF-fixdate, RFC 850, asctime), tried in that order.
std::optional<Time> parseHTTPDate(std::string_view text);
// The same, with two-digit years (RFC 850 form) read relative to `reference` instead of now: the latest
// year with those digits that is at most 50 years after it.
std::optional<Time> parseHTTPDate(std::string_view text, Time reference);

}  // namespace kelto::platform
