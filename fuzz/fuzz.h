// What the fuzz targets share: the input as text, and a check that ends the run as a crash when an
// invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "json/document.h"

namespace kelto::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as a JSON document, when it is one.
inline std::optional<json::Value> document(std::string_view text) {
  return json::parse(text);
}

}  // namespace kelto::fuzz
