// The error table of the model catalogue's client: every code it raises, with its message and retry
// flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.h"

namespace kelto::catalogue {

enum class Code {
  UsageError,  // a request that could not be made from the arguments
  ConfigInvalid,
  ServiceUnavailable,  // its message says why
  UpstreamInvalid,     // its message says why
  NotFound,            // the codes passed on from the server
  ModelNotFound,
  CapacityExceeded,
  ProtocolIncompatible,
};

// The record for `code` with the table's message and retry flag, no request id.
Error failure(Code code);
// The same with the message of the raising site.
Error failure(Code code, std::string message);

// The server allowlist: the code of an answer's error member that is passed on to the user, looked up
// into the table. nullopt for any other server code and for the codes only the client raises.
std::optional<Code> serverCode(std::string_view code);

}  // namespace kelto::catalogue
