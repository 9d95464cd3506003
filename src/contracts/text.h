// Rules on user and service texts that several records share: well-formed UTF-8, length in characters,
// and blankness.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelto::contracts {

// One character of a UTF-8 text: its code point and how many bytes it takes.
struct Character {
  char32_t code = 0;
  std::size_t length = 0;
};

// The character that begins at byte `i` (less than the text's size); nullopt when no well-formed
// sequence begins there.
std::optional<Character> characterAt(std::string_view s, std::size_t i);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// The number of characters (code points) of well-formed UTF-8; nullopt for any other text.
std::optional<std::size_t> characterCount(std::string_view s);

// Some character is a control character (U+0000 to U+001F, U+007F to U+009F). Meant for well-formed
// UTF-8.
bool hasControl(std::string_view s);

// Nothing but Unicode white space (or nothing at all). Meant for well-formed UTF-8.
bool blank(std::string_view s);

}  // namespace kelto::contracts
