// Identifiers and times as the sandbox's services write them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kelto::sandbox {

// `digits` random lower-case hexadecimal digits; nullopt when the random source fails.
std::optional<std::string> randomHex(std::size_t digits);

// RFC 3339 in UTC with milliseconds ("2026-01-02T03:04:05.678Z"); finer parts are dropped.
std::string formatTime(std::chrono::system_clock::time_point t);

// An HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"); finer parts are dropped.
std::string formatHttpDate(std::chrono::system_clock::time_point t);

}  // namespace kelto::sandbox
