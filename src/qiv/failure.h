// The two error tables of the file-storage subsystem: the file-service client's (`errCode`) and the
// uploader's (`uploadError`). Both give records without a request id; no server text ever reaches them.
#pragma once

#include "contracts/error.h"

namespace kelto::qiv {

// Codes of the file-service client: the grant, control requests and byte transfers.
enum class Code {
  Conflict,
  NotFound,
  AuthDenied,
  Unavailable,
  AuthExpired,
  Precondition,
  RateLimited,
  SourceInvalid,
  TargetExpired,
  NotConfigured,
  QuotaExceeded,
  RequestRejected,
  AccountMismatch,
  TransferHeadersInvalid,
  InvalidResponse,
};

// Codes of the uploader: resume records, their locks, and the steps of an upload.
enum class UploadCode {
  Failed,
  Locked,
  Pending,
  Cancelled,
  NotWritable,
  SourceChanged,
  SourceInvalid,
  AccountMismatch,
  RecordInvalid,
  RecordUnavailable,
};

// The client's record for `code`, with its message and retry flag.
Error errCode(Code code);

// The uploader's record for `code`. Its AUTH_ACCOUNT_MISMATCH (a record of another account) has a
// message of its own, unlike the client's (an account change during a request).
Error uploadError(UploadCode code);

}  // namespace kelto::qiv
