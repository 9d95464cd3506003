// The test every enumerated text of a record goes through.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace kelto::contracts {

// Whether `value` is, byte for byte, one of `allowed`.
constexpr bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace kelto::contracts
