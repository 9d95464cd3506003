// The control endpoints under /_sandbox/ on the media API's port, with which tests steer the sandbox:
// faults, reset, the catalogue's publication mode, and the requests seen.
#pragma once

#include <httplib.h>

#include "service.h"
#include "state.h"

namespace kelto::sandbox {

Answer control(const httplib::Request& req, State& state);

}  // namespace kelto::sandbox
