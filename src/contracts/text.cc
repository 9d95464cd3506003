/*
 * Walks UTF-8 text one code point at a time through characterAt, so counting, control and blank
 * tests share one decoder and stop at the first ill-formed sequence.
 */
#include "contracts/text.h"

#include "json/text.h"

namespace kelto::contracts {

namespace {

// The White_Space characters of Unicode.
bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<Character> characterAt(std::string_view s, std::size_t i) {
  const json::Utf8Step step = json::decodeUtf8(s, i);
  if (!step.ok) return std::nullopt;
  return Character{step.cp, step.len};
}

bool validUtf8(std::string_view s) {
  return characterCount(s).has_value();
}

std::optional<std::size_t> characterCount(std::string_view s) {
  std::size_t n = 0;
  // i advances by bytes, n by characters: "é€" takes 2 + 3 bytes, so i ends at 5 and n at 2.
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = characterAt(s, i);
    if (!c) return std::nullopt;
    i += c->length;
  }
  return n;
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = characterAt(s, i);
    // A control character after ill-formed bytes goes unseen, so false is conclusive only for text
    // that passes validUtf8.
    if (!c) return false;
    if (c->code <= 0x1F || (c->code >= 0x7F && c->code <= 0x9F)) return true;
    i += c->length;
  }
  return false;
}

bool blank(std::string_view s) {
  // Empty text skips the loop and counts as blank.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = characterAt(s, i);
    if (!c || !whiteSpace(c->code)) return false;
    i += c->length;
  }
  return true;
}

}  // namespace kelto::contracts
