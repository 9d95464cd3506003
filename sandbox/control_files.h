// The control endpoints of the file service and the asset registry: the file settings, what the
// service holds and received, scratch byte targets, the credentials each service saw, and the release
// of stalled requests.
#pragma once

#include <httplib.h>

#include <optional>

#include "answer.h"
#include "state.h"

namespace kelto::sandbox {

// The answer when the request is for one of these endpoints; nullopt otherwise.
std::optional<Answer> fileControl(const httplib::Request& req, State& state);

}  // namespace kelto::sandbox
