/*
 * Checks and decodes UTF-8 one character at a time. The functions here share sequence(), which
 * validates the bytes at a position and gives their length; decode() then turns those bytes into a
 * code point without checking them again. The scans advance by that length, so they stay on
 * character starts.
 */
#include "contracts/text.h"

namespace kelto::contracts {

namespace {

// The length of the well-formed sequence at `i`, or 0 when there is none.
std::size_t sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of characters below
  // U+0080.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0, a second byte below A0 would encode less than U+0800, which fits in two bytes.
    // After ED, one above 9F would give a surrogate: ED A0 80 is U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // In the same way F0 needs 90 or more to reach U+10000, and F4 needs 8F or less to stay within
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to len - 1 bytes past i.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

// Needs a len that sequence() returned for the same i. E2 80 A8 gives 0x2000 | 0 | 0x28, which is
// U+2028.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// The White_Space characters of Unicode.
bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<Character> characterAt(std::string_view s, std::size_t i) {
  const std::size_t len = sequence(s, i);
  if (len == 0) return std::nullopt;
  return Character{decode(s, i, len), len};
}

bool validUtf8(std::string_view s) {
  return characterCount(s).has_value();
}

std::optional<std::size_t> characterCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = sequence(s, i);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return n;
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence(s, i);
    if (len == 0) return false;
    const char32_t c = decode(s, i, len);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += len;
  }
  return false;
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence(s, i);
    if (len == 0 || !whiteSpace(decode(s, i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace kelto::contracts
