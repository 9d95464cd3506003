// The error table of the quote and task client: every code it raises, with its message and retry flag.
#pragma once

#include <string_view>

#include "contracts/protocol.h"

namespace kelto::tasks {

// The record for `code`: the client's own message and retry flag, no request id. A code outside the
// table is a programming error and gives the internal error.
Error failure(std::string_view code);

// Whether an answer's error code is passed on to the user (the server allowlist); any other server
// code is treated as an answer without an error.
bool serverCode(std::string_view code);

}  // namespace kelto::tasks
