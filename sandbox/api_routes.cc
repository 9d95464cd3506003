/*
 * Puts the media API on a service: a precheck of the headers first, then the routes for the model
 * catalogue and the caller's identity, and at the end those of the task, voice and asset modules.
 * A handler here turns away a malformed request before it asks the catalogue or the state for an
 * answer.
 */
#include "api_routes.h"

#include "asset_routes.h"
#include "request_checks.h"
#include "task_routes.h"
#include "voice_routes.h"

namespace kelto::sandbox {
namespace {

// The catalogue is public and read-only: no credentials, no body, no query.
std::optional<Answer> checkCatalogueRequest(const httplib::Request& req) {
  // The token's value is not looked at, so a good one is refused like a bad one.
  if (req.has_header("Authorization")) return invalidRequest("the catalogue takes no credentials");
  return checkPlainRead(req);
}

}  // namespace

void addMediaApi(Service& api, const Catalogue& catalogue, State& state) {
  api.setPrecheck(checkApiHeaders);
  api.route("GET", "/v1/models", [&catalogue, &state](const httplib::Request& req, const Captures&) {
    if (auto refused = checkCatalogueRequest(req)) return *refused;
    return dataAnswer(catalogue.listJson(state.draft()));
  });
  api.route("GET", "/v1/models/{}", [&catalogue, &state](const httplib::Request& req, const Captures& ids) {
    if (auto refused = checkCatalogueRequest(req)) return *refused;
    // Form comes before lookup: only a well-formed id can get the 404 below.
    if (!validModelId(ids[0])) return invalidRequest("not a model id");
    const std::string* model = catalogue.modelJson(state.draft(), ids[0]);
    if (model == nullptr) return errorAnswer(404, "MODEL_NOT_FOUND", "no model with this id");
    return dataAnswer(*model);
  });
  api.route("GET", "/v1/me", [&state](const httplib::Request& req, const Captures&) {
    if (auto refused = checkPlainRead(req)) return *refused;
    // Only a missing token is answered here; accounts.me judges one that was sent.
    auto token = bearer(req);
    if (!token) return errorAnswer(401, "AUTH_EXPIRED", "a bearer access token is required");
    return state.withAccounts([&token](const Accounts& accounts) { return accounts.me(*token); });
  });
  addTaskRoutes(api, catalogue, state);
  addAssetRoutes(api, state);
  addVoiceRoutes(api, catalogue, state);
}

}  // namespace kelto::sandbox
