// The error table of the input contracts: the one code their strict readers raise.
#pragma once

#include "contracts/error.h"

namespace kelto::contracts {

enum class Code {
  InputInvalid,  // a quote request that breaks its contract
};

// The record for `code`: the contracts' message, not retryable, no request id.
Error failure(Code code);

}  // namespace kelto::contracts
