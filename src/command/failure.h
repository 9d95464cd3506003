// The error table of the command line: every code it raises itself.
#pragma once

#include <string>

#include "contracts/error.h"

namespace kelto::command {

enum class Code {
  UsageError,
  InputInvalid,   // its message says which input
  ConfigMissing,  // its message names the setting
  ConfigInvalid,
  InternalError,  // what an error without a user-facing record prints as
};

// The record for `code` with the table's message and retry flag, no request id.
Error failure(Code code);
// The same with the message of the raising site.
Error failure(Code code, std::string message);

}  // namespace kelto::command
