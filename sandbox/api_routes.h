// The media API's routes. The sandbox checks what kelto sends as strictly as kelto checks answers.
#pragma once

#include "catalogue.h"
#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// Installs the header checks every media API request must pass, the catalogue routes, the identity of
// the signed-in user (/v1/me), the quote and task routes, and the asset routes. The catalogue and state must
// outlive the service.
void addMediaApi(Service& api, const Catalogue& catalogue, State& state);

}  // namespace kelto::sandbox
