/*
 * Turns random bytes from OpenSSL into hexadecimal identifiers and writes times as UTC text. The
 * functions share no state, and gmtime_r fills each caller's own tm, so threads can call them at
 * the same time. Both time formats round down, so a time before 1970 keeps the second it lies in.
 */
#include "ids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kelto::sandbox {

std::optional<std::string> randomHex(std::size_t digits) {
  // Each byte gives two digits, so an odd count rounds up: 5 digits take 3 bytes, which give 6,
  // and resize cuts the last.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  // Zero digits need no random bytes and give an empty text, not a failure.
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  out.resize(digits);
  return out;
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  using std::chrono::seconds;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // floor goes down before the epoch too: -1 ms becomes second -1 plus 999 ms, so millis stays
  // within 0 to 999.
  auto whole = std::chrono::floor<seconds>(ms);
  std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  long long millis = (ms - whole).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Room for any value the fields can hold, so the compiler can prove nothing is cut.
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text.data();
}

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  // tm_wday counts from Sunday and tm_mon from January, both from 0. Fixed tables keep the names
  // English in whatever locale.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text.data();
}

}  // namespace kelto::sandbox
