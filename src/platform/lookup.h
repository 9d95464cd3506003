// The environment as the program reads it: a function, so a test supplies its own variables. A header of
// its own, as most modules need it and nothing else of the HTTP layer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelto::platform {

// Environment lookup: a variable's value, "" when unset.
using Lookup = std::function<std::string(std::string_view)>;

}  // namespace kelto::platform
