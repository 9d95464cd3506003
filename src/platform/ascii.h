// ASCII case for protocol text (URL schemes, host names, header names, file extensions): only A to Z and
// a to z change, whatever the locale, and no byte of a UTF-8 sequence is touched.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kelto::platform {

constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

}  // namespace kelto::platform
