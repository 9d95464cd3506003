// The Corvane account platform's routes. None yet: every path answers the 404 envelope.
#pragma once

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

void addCorvane(Service& corvane, State& state);

}  // namespace kelto::sandbox
