// Deeply nested JSON text for the tests of the parser and the checks.
#pragma once

#include <string>
#include <string_view>

namespace kelto::json {

// `inner` inside `depth` containers opened by `open` and closed by `close`.
inline std::string nested(int depth, std::string_view inner, std::string_view open = "[",
                          std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

}  // namespace kelto::json
