// Readers of option values of the group commands: durations and integers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::command {

// A duration as one or more decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), optionally
// signed, such as "90s", "1.5h" or "1h30m"; "0" alone is zero. nullopt for anything else or when
// the value does not fit in 64-bit nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// A decimal integer with an optional sign that fits in an int.
std::optional<int> parseInt(std::string_view text);
// The same for a signed 64-bit integer.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace kelto::command
