// The environment as the program reads it: a function, so a test supplies its own variables. A header of
// its own, as most modules need it and nothing else of the HTTP layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelto::platform {

// Environment lookup: a variable's value, "" when unset.
using Lookup = std::function<std::string(std::string_view)>;

// Whether the environment asks for diagnostic lines on standard error: KELTO_DEBUG set, and not "0".
inline bool debugOn(const Lookup& lookup) {
  const std::string on = lookup ? lookup("KELTO_DEBUG") : std::string();
  return !on.empty() && on != "0";
}

}  // namespace kelto::platform
