// The error table of the sign-in subsystem: every code it raises, with its message and retry flag.
#pragma once

#include <string_view>

#include "contracts/protocol.h"

namespace kelto::auth {

// The record for `code`; a code not in the table keeps the code with the protocol message, not retryable.
Error failure(std::string_view code);

}  // namespace kelto::auth
