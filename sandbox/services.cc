/*
 * Wires three services to one shared state, then starts each on its own thread and stops them
 * again. The caller keeps the services alive until their threads have ended.
 */
#include "services.h"

#include <chrono>

#include "api_routes.h"
#include "control.h"
#include "corvane_routes.h"
#include "qiv_routes.h"

namespace kelto::sandbox {

Services::Services(const Catalogue& catalogue, State& state)
    : api(ServiceId::Api, state), corvane(ServiceId::Corvane, state), qiv(ServiceId::Qiv, state) {
  addMediaApi(api, catalogue, state);
  api.setControl([&state](const httplib::Request& req) { return control(req, state); });
  addCorvane(corvane, state);
  addQiv(qiv, state);
}

void runAll(std::span<Service* const> services, std::vector<std::jthread>& threads) {
  // The lambda copies the pointer, because the loop variable is gone by the time the thread may
  // run.
  for (Service* service : services) threads.emplace_back([service] { service->run(); });
}

void stopAll(std::span<Service* const> services) {
  for (Service* service : services) {
    // A stop before run() has started listening is missed, so it is repeated.
    while (service->port() != 0 && !service->finished()) {
      service->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace kelto::sandbox
