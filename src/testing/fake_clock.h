// A clock for the tests: it stands still until something waits on it, then moves to the end of the wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"

namespace kelto::test {

struct FakeClock {
  platform::Time at = platform::Time(std::chrono::hours(24 * 365 * 56));  // early 2026
  std::vector<std::chrono::milliseconds> waits;                           // each wait's length

  // The seam to hand to the code under test; it refers to this object. A wait is recorded even when
  // the run is already cancelled, and then reports the cancellation.
  platform::Clock clock() {
    return platform::Clock{[this] { return at; },
                           [this](const platform::Context& ctx, platform::Time t) {
                             waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - at));
                             at = std::max(at, t);
                             return !ctx.cancelled();
                           }};
  }
};

}  // namespace kelto::test
