// The control endpoints under /_sandbox/ on the media API's port, with which tests steer the sandbox:
// faults, reset, the catalogue's publication mode, the requests seen, approving or denying sign-ins,
// the sign-in settings, the speed of tasks, and the file service's settings and records.
#pragma once

#include <httplib.h>

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

Answer control(const httplib::Request& req, State& state);

}  // namespace kelto::sandbox
