// The error table of the quote and task client: every code it raises, with its message and retry flag.
#pragma once

#include <optional>
#include <string_view>

#include "contracts/error.h"

namespace kelto::tasks {

enum class Code {
  AuthRequired,
  AuthExpired,
  AuthAccountMismatch,
  InputInvalid,
  ModelPaused,
  ModelNotFound,
  ModelNotReady,
  ModelInputInvalid,
  PriceExpired,
  PriceUnverified,
  ExchangeUnverified,
  BillingNotReady,
  BudgetExceeded,
  InsufficientPoints,
  QuoteNotFound,
  TaskNotFound,
  QuoteClaimed,
  QuoteExpired,
  QuoteInvalid,
  IdempotencyConflict,
  AssetVersionMismatch,
  AssetMetadataNotReady,
  VoiceNotFound,
  VoiceNotReady,
  VoiceTrainingNotReady,
  VoiceGenerationMismatch,
  VoiceInUse,
  VoiceTrainingUnknown,
  VoiceActivationReviewRequired,
  ServiceUnavailable,
  UpstreamInvalid,
  SubmissionUnconfirmed,
  WaitInterrupted,
};

// The record for `code`: the client's own message and retry flag, no request id.
Error failure(Code code);

// The server allowlist: the code of an answer's error member that is passed on to the user, looked up
// into the table. nullopt for any other server code, which is treated as an answer without an error.
std::optional<Code> serverCode(std::string_view code);

}  // namespace kelto::tasks
