// The media API's personal-voice routes: preparing a new voice or a retraining from the user's audio
// asset, reading and listing voices, training quotes, and the training preview. Training tasks are made
// on the task routes. Every one needs a live access token.
#pragma once

#include "catalogue.h"
#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The catalogue and state must outlive the service.
void addVoiceRoutes(Service& api, const Catalogue& catalogue, State& state);

}  // namespace kelto::sandbox
