// The error table of the command line and the catalogue commands: every code they raise themselves.
#pragma once

#include <string>

#include "contracts/error.h"

namespace kelto::command {

enum class Code {
  UsageError,
  InputInvalid,   // its message says which input
  ConfigMissing,  // its message names the setting
  ConfigInvalid,
  CapabilityNotReady,
  InternalError,       // what an error without a user-facing record prints as
  ServiceUnavailable,  // the catalogue's; its message says why
  UpstreamInvalid,     // the catalogue's; its message says why
  NotFound,            // the catalogue's codes passed on from the server
  ModelNotFound,
  CapacityExceeded,
  ProtocolIncompatible,
};

// The record for `code` with the table's message and retry flag, no request id.
Error failure(Code code);
// The same with the message of the raising site.
Error failure(Code code, std::string message);

}  // namespace kelto::command
