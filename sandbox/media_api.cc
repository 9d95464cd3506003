/*
 * Registers three GET routes on a Service: the model list, one model, and the account behind a
 * bearer token. checkHeaders is set as the precheck, and each handler then runs its own request
 * check, returning the refusal if there is one. The model routes read the catalogue together with
 * the state's draft; the account route goes through withAccounts. The handlers hold references to
 * the catalogue and the state, so both must outlive the routes.
 */
#include "media_api.h"

#include <algorithm>

namespace kelto::sandbox {
namespace {

Answer invalid(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

// The one value a header must have, sent exactly once.
bool headerIs(const httplib::Request& req, const char* name, std::string_view value) {
  // The count matters because get_header_value returns the first value, so a repeated header could
  // hide a second, different one.
  return req.get_header_value_count(name) == 1 && req.get_header_value(name) == value;
}

// Returns nullopt when the request may go on. Malformed and unsupported versions get different
// codes: "v1" is INVALID_REQUEST, while "2" is PROTOCOL_INCOMPATIBLE, and so is "01", because the
// text is compared.
std::optional<Answer> checkHeaders(const httplib::Request& req) {
  if (req.get_header_value_count("X-Kelto-Protocol") != 1) {
    return invalid("X-Kelto-Protocol must be sent exactly once");
  }
  std::string protocol = req.get_header_value("X-Kelto-Protocol");
  // all_of holds for an empty string, hence the separate test.
  bool number =
      !protocol.empty() && std::ranges::all_of(protocol, [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return invalid("X-Kelto-Protocol must be a protocol number");
  if (protocol != "1") return errorAnswer(400, "PROTOCOL_INCOMPATIBLE", "this service speaks protocol 1");
  if (!headerIs(req, "Accept", "application/json")) return invalid("Accept must be exactly application/json");
  return std::nullopt;
}

// Reads take no body and no query.
std::optional<Answer> checkPlainRead(const httplib::Request& req) {
  // The headers' presence is enough, so "Content-Length: 0" is refused too.
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding") || !req.body.empty()) {
    Answer a = invalid("this request takes no body");
    // An unread body would be taken for the next request on this connection.
    a.headers.emplace_back("Connection", "close");
    return a;
  }
  // Looks at the raw target, so a bare "?" without parameters is caught as well.
  if (req.target.find('?') != std::string::npos) return invalid("this request takes no query");
  return std::nullopt;
}

// The catalogue is public and read-only: no credentials, no body, no query.
std::optional<Answer> checkCatalogueRequest(const httplib::Request& req) {
  if (req.has_header("Authorization")) return invalid("the catalogue takes no credentials");
  return checkPlainRead(req);
}

// The access token of "Authorization: Bearer <token>", sent once; nullopt otherwise.
std::optional<std::string> bearer(const httplib::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (!value.starts_with(kScheme) || value.size() == kScheme.size()) return std::nullopt;
  std::string token = value.substr(kScheme.size());
  // Visible ASCII only: "Bearer a b" fails on its inner space.
  if (!std::ranges::all_of(token, [](char c) { return c >= '!' && c <= '~'; })) return std::nullopt;
  return token;
}

}  // namespace

void addMediaApi(Service& api, const Catalogue& catalogue, State& state) {
  api.setPrecheck(checkHeaders);
  api.route("GET", "/v1/models", [&catalogue, &state](const httplib::Request& req, const Captures&) {
    if (auto refused = checkCatalogueRequest(req)) return *refused;
    return dataAnswer(catalogue.listJson(state.draft()));
  });
  api.route("GET", "/v1/models/{}", [&catalogue, &state](const httplib::Request& req, const Captures& ids) {
    if (auto refused = checkCatalogueRequest(req)) return *refused;
    // Checked before the lookup, so a malformed id gives 400 and a well-formed unknown one 404.
    if (!validModelId(ids[0])) return invalid("not a model id");
    const std::string* model = catalogue.modelJson(state.draft(), ids[0]);
    if (model == nullptr) return errorAnswer(404, "MODEL_NOT_FOUND", "no model with this id");
    return dataAnswer(*model);
  });
  api.route("GET", "/v1/me", [&state](const httplib::Request& req, const Captures&) {
    if (auto refused = checkPlainRead(req)) return *refused;
    auto token = bearer(req);
    if (!token) return errorAnswer(401, "AUTH_EXPIRED", "a bearer access token is required");
    return state.withAccounts([&token](const Accounts& accounts) { return accounts.me(*token); });
  });
}

}  // namespace kelto::sandbox
