// Checks of the requests kelto sends to the media API, shared by its routes.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "state.h"

namespace kelto::sandbox {

// 400 INVALID_REQUEST with the message.
Answer invalidRequest(std::string_view message);

// 400 INPUT_INVALID with the message: a request of the right form whose content breaks a rule.
Answer inputInvalid(std::string_view message);

// The one value a header must have, sent exactly once.
bool headerIs(const httplib::Request& req, const char* name, std::string_view value);

// The header checks every media API request must pass: exactly one "Accept: application/json" and
// one "X-Kelto-Protocol" of protocol 1.
std::optional<Answer> checkApiHeaders(const httplib::Request& req);

// A request without a body (not even an announced empty one).
std::optional<Answer> checkNoBody(const httplib::Request& req);

// Reads take no body and no query.
std::optional<Answer> checkPlainRead(const httplib::Request& req);

// A request without a query.
std::optional<Answer> checkNoQuery(const httplib::Request& req);

// The access token of "Authorization: Bearer <token>", sent once; nullopt otherwise.
std::optional<std::string> bearer(const httplib::Request& req);

// The user whose live access token the request carries; nullopt for any other.
std::optional<std::string> signedIn(const httplib::Request& req, State& state);
// 401 AUTH_EXPIRED, the media API's answer to a request without a live access token.
Answer authExpired();

// A JSON body: exactly one "Content-Type: application/json", and no query.
std::optional<Answer> checkSubmission(const httplib::Request& req);

// The one "Idempotency-Key" of 16 to 128 of A-Z a-z 0-9 _ . : - that a submission carries; nullopt
// when there is none, more than one, or one of another form.
std::optional<std::string> idempotencyKey(const httplib::Request& req);

// A submission of the signed-in user, as every keyed route takes it: a live access token, a JSON body
// (checkSubmission), then its idempotency key. The user and the key, or the refusal.
struct KeyedSubmission {
  std::string user;
  std::string key;
};
std::expected<KeyedSubmission, Answer> keyedSubmission(const httplib::Request& req, State& state);

// A list page's query: after= an empty cursor or an id with the prefix, limit= 1 to 100 (20 when left
// out), each at most once and nothing else; a refusal is 400 INPUT_INVALID.
struct Page {
  std::string after;
  std::size_t limit = 20;
};
std::expected<Page, Answer> pageQuery(const httplib::Request& req, std::string_view idPrefix);

// A list request of the signed-in user, as every list route takes it: no body, a live access token,
// then the page query. The user and the page, or the refusal.
struct ListRequest {
  std::string user;
  Page page;
};
std::expected<ListRequest, Answer> listRequest(const httplib::Request& req, State& state,
                                               std::string_view idPrefix);

}  // namespace kelto::sandbox
