// The error table of the configuration: its two codes; every raising site gives its own message.
#pragma once

#include <string>

#include "contracts/error.h"

namespace kelto::config {

enum class Code {
  ConfigInvalid,
  ConfigMissing,
};

// The record for `code` with `message`, not retryable: a setting only changes when the user changes it.
Error failure(Code code, std::string message);

}  // namespace kelto::config
