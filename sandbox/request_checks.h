// Checks of the requests kelto sends to the media API, shared by its routes.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "answer.h"

namespace kelto::sandbox {

// 400 INVALID_REQUEST with the message.
Answer invalidRequest(std::string_view message);

// The one value a header must have, sent exactly once.
bool headerIs(const httplib::Request& req, const char* name, std::string_view value);

// The header checks every media API request must pass: exactly one "Accept: application/json" and
// one "X-Kelto-Protocol" of protocol 1.
std::optional<Answer> checkApiHeaders(const httplib::Request& req);

// Reads take no body and no query.
std::optional<Answer> checkPlainRead(const httplib::Request& req);

// A request without a query.
std::optional<Answer> checkNoQuery(const httplib::Request& req);

// The access token of "Authorization: Bearer <token>", sent once; nullopt otherwise.
std::optional<std::string> bearer(const httplib::Request& req);

}  // namespace kelto::sandbox
