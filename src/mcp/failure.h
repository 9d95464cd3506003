// kelto-mcp's own error table: the refusals the server makes before, or instead of, running kelto.
#pragma once

#include "contracts/error.h"

namespace kelto::mcp {

enum class Code {
  SpendingNotAllowed,   // no caps were set for this run
  QuoteUnknown,         // a quote this server did not make
  QuoteExpired,         // one it made, past its expiry
  OverTaskCap,          // the quote's price is above --max-points-per-task
  OverTotalCap,         // it would take this run past --max-points-total
  PriceDeclined,        // the person declined the price
  RequestStateInvalid,  // an input-required answer whose state this server did not make, or altered
  OutsideRoots,         // a path outside every --root
  KeltoUnavailable,     // kelto could not be found or started
  KeltoAnswerInvalid,   // kelto ended without one envelope
  ArgumentsInvalid,     // a call whose arguments do not fit the tool's schema: a malformed call
};

// The code of the errors that make a call malformed (a JSON-RPC error, not a tool result).
inline constexpr std::string_view kMalformed = "INVALID_ARGUMENTS";

Error failure(Code code);

}  // namespace kelto::mcp
