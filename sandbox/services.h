// The sandbox's three services on one shared state, wired as the sandbox program serves them; the
// sandbox's own tests serve the same wiring.
#pragma once

#include <span>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "service.h"
#include "state.h"

namespace kelto::sandbox {

// The media API with its catalogue, its routes and the control endpoints; the Corvane platform; the QIV
// file service. Each serves once bound and run.
struct Services {
  // The catalogue and state must outlive the services.
  Services(const Catalogue& catalogue, State& state);

  Service api;
  Service corvane;
  Service qiv;
};

// Runs each bound service from a thread of its own, kept in `threads`.
void runAll(std::span<Service* const> services, std::vector<std::jthread>& threads);

// Stops every service that was bound, each once it has started listening, and returns when all have.
void stopAll(std::span<Service* const> services);

}  // namespace kelto::sandbox
