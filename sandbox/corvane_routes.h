// The Corvane account platform's sign-in routes: device authorization (create, recover, poll,
// acknowledge, cancel) and native session refresh and revocation. Requests are checked as strictly as
// kelto checks the answers: the fixed headers, no credentials, and a body of exactly the request's
// string members in their expected forms.
#pragma once

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The service and state must outlive the routes.
void addCorvane(Service& corvane, State& state);

}  // namespace kelto::sandbox
