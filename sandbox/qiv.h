// The QIV file service's routes. None yet: every path answers the 404 envelope.
#pragma once

#include <optional>
#include <string_view>

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

void addQiv(Service& qiv, State& state);

// The port of an "https://host[:port]" origin whose host is 127.0.0.1 or localhost, where the sandbox
// can stand in for it; nullopt for any other origin.
std::optional<int> loopbackPort(std::string_view origin);

}  // namespace kelto::sandbox
