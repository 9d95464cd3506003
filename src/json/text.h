// Text as JSON sees it: the white space and digits of its grammar, UTF-8 decoding that replaces each
// broken sequence by U+FFFD, and case folding of member names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::json {

// The four white-space characters of JSON text.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of UTF-8 decoding. An invalid sequence yields U+FFFD and the length of its maximal
// subpart (the longest prefix that could still have begun a valid sequence), so one replacement
// stands for each broken sequence rather than for each byte.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  bool ok;
};

// Decodes the sequence starting at s[i] (i < s.size()).
Utf8Step decodeUtf8(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// Case-insensitive (Unicode simple folding for ASCII and Latin/Greek/Cyrillic basics) name equality.
bool equalFold(std::string_view a, std::string_view b);

// The name with every character lower-cased (invalid UTF-8 kept as it is), for sets of names that
// must differ other than by case.
std::string lowerName(std::string_view s);

}  // namespace kelto::json
