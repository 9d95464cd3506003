// The media API's paid generation routes: quotes, task creation under an idempotency key, and a
// task's reads, cancellation, outputs and charge. Every one needs a live access token.
#pragma once

#include "catalogue.h"
#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The catalogue and state must outlive the service.
void addTaskRoutes(Service& api, const Catalogue& catalogue, State& state);

}  // namespace kelto::sandbox
