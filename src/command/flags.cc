/*
 * Turns option text into durations and integers, with nullopt for text that is malformed or out of
 * range. A duration is summed as an unsigned magnitude, one number and unit at a time, and its
 * sign is applied at the end. Both integer readers share one template over `std::from_chars`.
 */
#include "command/flags.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace kelto::command {

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest duration

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Leading digits as an integer; false on overflow.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  for (; i < s.size() && digit(s[i]); ++i) {
    // Checked before multiplying, so that x * 10 plus a digit cannot wrap. kLimit itself passes,
    // as it is the magnitude of the smallest duration.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading digits of a fraction and their scale; digits beyond what fits are dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  for (; i < s.size() && digit(s[i]); ++i) {
    // Surplus digits are still consumed; otherwise they would stand where the unit is expected.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<std::uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * std::uint64_t{1000000000};
  if (u == "h") return 3600 * std::uint64_t{1000000000};
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !digit(s[0])) return std::nullopt;
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    std::size_t before = s.size();
    if (!leadingInt(s, v)) return std::nullopt;
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      leadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return std::nullopt;
    // The unit runs up to the next digit or point, so in "1s-2s" it is "s-", which is refused.
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    auto unit = unitNanos(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);
    if (v > kLimit / *unit) return std::nullopt;
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10: 5 * (3600e9 / 10) adds 1800e9 ns to the 3600e9 of the
      // whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    // total never exceeds kLimit, so the subtraction cannot wrap.
    if (v > kLimit - total) return std::nullopt;
    total += v;
  }
  if (neg) {
    // -2^63 is the one value whose magnitude has no positive counterpart.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

template <class Integer>
std::optional<Integer> integer(std::string_view text) {
  // `from_chars` accepts a minus but no plus, so the plus is removed by hand; "+-1" would then
  // read as -1 and is refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  Integer value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character it cannot use, so the end check is what refuses "1x"
  // and "1.0".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> parseInt(std::string_view text) {
  return integer<int>(text);
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  return integer<std::int64_t>(text);
}

}  // namespace kelto::command
