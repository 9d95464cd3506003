// The error table of the input contracts: the INPUT_INVALID rows their strict readers raise.
#pragma once

#include "contracts/error.h"

namespace kelto::contracts {

enum class Code {
  InputInvalid,             // a quote request that breaks its contract
  VoicePreparationInvalid,  // a voice preparation document that breaks its contract
};

// The record for `code`: the contracts' message, not retryable, no request id.
Error failure(Code code);

}  // namespace kelto::contracts
