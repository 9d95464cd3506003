/*
 * Turns bytes into code points and back, and compares or lower-cases names on top of that.
 * decodeUtf8 reports one step at a time with the length to advance by, so a caller walks a string
 * by adding that length, including over broken input. lowerRune maps single characters, and
 * foldRune adds the letters that lower-casing alone would keep apart. lowerName builds on the
 * first and equalFold on the second, so their notions of sameness differ slightly: long s equals s
 * in equalFold but survives lowerName.
 */
#include "json/text.h"

namespace kelto::json {

// The lead byte fixes how many continuation bytes follow and narrows the range of the first one,
// which shuts out overlong forms, surrogates and values past U+10FFFF. On failure the length
// counts only the bytes accepted so far: E2 82 followed by x gives length 2, and x is read as the
// next character.
Utf8Step decodeUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = byte(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input ending inside a sequence consumes what is there: F0 9F 98 at the end gives length 3.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned d = byte(i + k);
    if (d < lo || d > hi) return {0xFFFD, k, false};
    // The narrowed range applies to the first continuation byte only; later ones may be anything
    // from 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need + 1, true};
}

// The range of cp is not checked here, so it must be a real code point and no surrogate. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

namespace {

// Simple lower-case mapping of the scripts member names realistically use: ASCII, Latin-1,
// Latin Extended-A and Additional, Greek, Cyrillic, Armenian, full-width Latin and a few symbols.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  // U+00D7, the multiplication sign, lies among the capitals but has no lower case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // Capital and small letters alternate here with the capital on the even value; in the ranges
    // tested next the capital is odd, so the parity test flips.
    if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177))
      return (r % 2 == 0) ? r + 1 : r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    return r;
  }
  if (r >= 0x370 && r <= 0x3FF) {
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 0x25;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 0x3F;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 0x20;
    if (r >= 0x3D8 && r <= 0x3EF) return (r % 2 == 0) ? r + 1 : r;
    return r;
  }
  if (r >= 0x400 && r <= 0x52F) {
    if (r <= 0x40F) return r + 0x50;
    if (r <= 0x42F) return r + 0x20;
    if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
      return (r % 2 == 0) ? r + 1 : r;
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : r;
    return r;
  }
  if (r >= 0x531 && r <= 0x556) return r + 0x30;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x1E9E) return 0xDF;
  if (r == 0x2126) return 0x3C9;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0x2160 && r <= 0x216F) return r + 0x10;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 0x1A;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

// The representative of a rune's simple case-folding class: its lower case, plus the few lower-case
// letters that fold together with another one (long s with s, final sigma with sigma, ...). Dotted
// capital I is its own class, as it is not a simple case variant of i.
char32_t foldRune(char32_t r) {
  // These cases must come before lowerRune, which would turn U+0130 into i and return the others
  // unchanged.
  switch (r) {
    case 0x130:
      return r;
    case 0x17F:
      return 's';
    case 0xB5:
      return 0x3BC;
    case 0x3C2:
      return 0x3C3;
    case 0x3D0:
      return 0x3B2;
    case 0x3D1:
      return 0x3B8;
    case 0x3D5:
      return 0x3C6;
    case 0x3D6:
      return 0x3C0;
    case 0x3F0:
      return 0x3BA;
    case 0x3F1:
      return 0x3C1;
    case 0x3F5:
      return 0x3B5;
    case 0x1E9B:
      return 0x1E61;
    case 0x1FBE:
      return 0x3B9;
    default:
      return lowerRune(r);
  }
}

}  // namespace

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = decodeUtf8(s, i);
    if (st.ok) {
      appendUtf8(out, lowerRune(st.cp));
    } else {
      // Broken bytes are copied, not replaced, so names that differ only in them stay different.
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

// The two indices move separately because equal characters can differ in byte length: k takes one
// byte, the Kelvin sign three.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // For two ASCII bytes lowerRune is enough, since the special cases of foldRune are all outside
    // ASCII.
    if (ca < 0x80 && cb < 0x80) {
      if (lowerRune(ca) != lowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Utf8Step sa = decodeUtf8(a, i), sb = decodeUtf8(b, j);
    if (sa.ok != sb.ok) return false;
    // Broken sequences match only byte for byte, although both decode to U+FFFD.
    if (sa.ok ? foldRune(sa.cp) != foldRune(sb.cp) : a.substr(i, sa.len) != b.substr(j, sb.len)) return false;
    i += sa.len;
    j += sb.len;
  }
  // Both names must be used up; ab against a stops with one byte of the first left over.
  return i == a.size() && j == b.size();
}

}  // namespace kelto::json
