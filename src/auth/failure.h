// The error table of the sign-in subsystem: every code it raises, with its message and retry flag.
#pragma once

#include "contracts/error.h"

namespace kelto::auth {

enum class Code {
  AuthDenied,
  AuthExpired,
  AuthPending,
  AuthRequired,
  AuthCancelled,
  InternalError,
  AuthAckPending,
  AuthRateLimited,
  CredentialLocked,
  AuthNotConfigured,
  ServiceUnavailable,
  AuthAccountMismatch,
  CredentialStoreInvalid,
  AuthRemoteRevokeUnknown,
  CredentialStoreUnavailable,
  UpstreamInvalid,
};

// The record for `code`: the subsystem's message and retry flag, no request id.
Error failure(Code code);

}  // namespace kelto::auth
