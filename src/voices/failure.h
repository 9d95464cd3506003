// The error table of the voice client: every code it raises, with its message and retry flag.
#pragma once

#include <optional>
#include <string_view>

#include "contracts/error.h"

namespace kelto::voices {

enum class Code {
  AuthRequired,
  AuthExpired,
  AuthAccountMismatch,
  InputInvalid,
  MethodNotAllowed,
  VoiceNotFound,
  AssetNotFound,
  QivAuthDenied,
  AssetVersionMismatch,
  AssetMetadataNotReady,
  VoiceSampleInvalid,
  VoiceInUse,
  VoiceLocked,
  VoiceTrainingUnknown,
  VoiceGenerationMismatch,
  ModelNotFound,
  ModelNotReady,
  ModelPaused,
  PriceExpired,
  PriceUnverified,
  BillingNotReady,
  ExchangeUnverified,
  BudgetExceeded,
  InsufficientPoints,
  QuoteNotFound,
  QuoteClaimed,
  QuoteExpired,
  QuoteInvalid,
  IdempotencyConflict,
  CapacityExceeded,
  VoiceNotReady,
  DatabaseUnavailable,
  ServiceUnavailable,
  UpstreamInvalid,
  SubmissionUnconfirmed,
  QuoteUnconfirmed,  // a training quote whose answer was lost: SERVICE_UNAVAILABLE with its own message
};

// The record for `code`: the client's own message and retry flag, no request id.
Error failure(Code code);

// The server allowlist: the code of an answer's error member that is passed on to the user, looked up
// into the table. nullopt for any other server code, and for the codes only the client raises
// (SERVICE_UNAVAILABLE, UPSTREAM_INVALID, SUBMISSION_UNCONFIRMED).
std::optional<Code> serverCode(std::string_view code);

}  // namespace kelto::voices
