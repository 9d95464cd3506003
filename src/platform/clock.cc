#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

#include "platform/context.h"

namespace kelto::platform {

namespace {

using namespace std::chrono;

// Reads fixed-form text left to right; every step either consumes what it expects or reports false.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Exactly `n` ASCII digits.
  bool number(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }

  // One of the words; `out` is its index.
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& words, int& out) {
    for (std::size_t k = 0; k < N; ++k) {
      if (literal(words[k])) {
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Longest first is not needed: no long name is a prefix of another.
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A calendar date and time of day, checked for range, as an instant; `offset` is the local time's
// distance ahead of UTC. nullopt when the fields are out of range or the instant does not fit in Time.
std::optional<Time> instant(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos,
                            std::int64_t offset = 0) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t secs =
      std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s - offset;
  // Time counts in a fixed unit (nanoseconds here), which covers a few centuries around 1970.
  constexpr std::int64_t kMax = duration_cast<seconds>(Time::duration::max()).count() - 1;
  constexpr std::int64_t kMin = duration_cast<seconds>(Time::duration::min()).count() + 1;
  if (secs > kMax || secs < kMin) return std::nullopt;
  return Time{duration_cast<Time::duration>(seconds{secs}) +
              duration_cast<Time::duration>(nanoseconds{nanos})};
}

bool timeOfDay(Cursor& c, int& h, int& mi, int& s) {
  return c.number(2, h) && c.literal(":") && c.number(2, mi) && c.literal(":") && c.number(2, s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> imfFixdate(std::string_view text) {
  Cursor c(text);
  int wd = 0, d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!(c.oneOf(kDays, wd) && c.literal(", ") && c.number(2, d) && c.literal(" ") && c.oneOf(kMonths, mo) &&
        c.literal(" ") && c.number(4, y) && c.literal(" ") && timeOfDay(c, h, mi, s) && c.literal(" GMT") &&
        c.done())) {
    return std::nullopt;
  }
  return instant(y, mo + 1, d, h, mi, s, 0);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> rfc850(std::string_view text, Time reference) {
  Cursor c(text);
  int wd = 0, d = 0, mo = 0, yy = 0, h = 0, mi = 0, s = 0;
  if (!(c.oneOf(kLongDays, wd) && c.literal(", ") && c.number(2, d) && c.literal("-") &&
        c.oneOf(kMonths, mo) && c.literal("-") && c.number(2, yy) && c.literal(" ") &&
        timeOfDay(c, h, mi, s) && c.literal(" GMT") && c.done())) {
    return std::nullopt;
  }
  // A two-digit year is the latest one with those digits that lies at most 50 years ahead of now.
  const int now = static_cast<int>(year_month_day{floor<days>(reference)}.year());
  int y = now - (((now - yy) % 100) + 100) % 100;
  if (y + 100 <= now + 50) y += 100;
  return instant(y, mo + 1, d, h, mi, s, 0);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> asctimeDate(std::string_view text) {
  Cursor c(text);
  int wd = 0, d = 0, mo = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!(c.oneOf(kDays, wd) && c.literal(" ") && c.oneOf(kMonths, mo) && c.literal(" "))) return std::nullopt;
  const bool day = c.peek() == ' ' ? c.literal(" ") && c.number(1, d) : c.number(2, d);
  if (!(day && c.literal(" ") && timeOfDay(c, h, mi, s) && c.literal(" ") && c.number(4, y) && c.done())) {
    return std::nullopt;
  }
  return instant(y, mo + 1, d, h, mi, s, 0);
}

}  // namespace

Time now() {
  return std::chrono::system_clock::now();
}

Clock systemClock() {
  return Clock{now, [](const Context& ctx, Time t) {
                 // Sleeping in slices of at most a second keeps the wait on time when the wall clock
                 // is set while it runs.
                 for (;;) {
                   if (ctx.cancelled()) return false;
                   const auto left = duration_cast<milliseconds>(t - now());
                   if (left <= milliseconds::zero()) return true;
                   if (!ctx.sleepFor(std::min<milliseconds>(left, seconds(1)))) return false;
                 }
               }};
}

std::optional<Time> parseRFC3339(std::string_view text) {
  Cursor c(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!(c.number(4, y) && c.literal("-") && c.number(2, mo) && c.literal("-") && c.number(2, d))) {
    return std::nullopt;
  }
  if (!c.literal("T") && !c.literal("t")) return std::nullopt;
  if (!timeOfDay(c, h, mi, s)) return std::nullopt;
  std::int64_t nanos = 0;
  if (c.literal(".")) {
    // Any number of digits; those past the ninth are below the clock's resolution and dropped.
    int digits = 0;
    for (int v = 0; c.number(1, v); ++digits) {
      if (digits < 9) nanos = nanos * 10 + v;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (!c.literal("Z") && !c.literal("z")) {
    const bool ahead = c.literal("+");
    int oh = 0, om = 0;
    if (!(ahead || c.literal("-")) || !c.number(2, oh) || !c.literal(":") || !c.number(2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (ahead ? 1 : -1);
  }
  if (!c.done()) return std::nullopt;
  return instant(y, mo, d, h, mi, s, nanos, offset);
}

std::string formatRFC3339(Time t) {
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const auto sinceMidnight = duration_cast<nanoseconds>(t - day);
  const auto secs = duration_cast<seconds>(sinceMidnight).count();
  std::int64_t nanos = (sinceMidnight - seconds{secs}).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", width, static_cast<long long>(nanos));
    out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  out += 'Z';
  return out;
}

std::optional<Time> parseHTTPDate(std::string_view text) {
  return parseHTTPDate(text, now());
}

std::optional<Time> parseHTTPDate(std::string_view text, Time reference) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text, reference)) return t;
  return asctimeDate(text);
}

}  // namespace kelto::platform
