// The error table of the asset client and of downloads: every code they raise, with its message and
// retry flag. Errors of the session, of the file service's transfers and of the uploader keep their own.
#pragma once

#include <optional>
#include <string_view>

#include "contracts/error.h"

namespace kelto::assets {

enum class Code {
  AssetInUse,
  AuthExpired,
  AuthRequired,
  InputInvalid,
  AssetConflict,
  QivAuthDenied,
  QivUnavailable,
  AssetNotFound,
  DownloadExists,
  DownloadInvalid,
  DownloadTimeout,
  DownloadCancelled,
  UpstreamInvalid,
  CapacityExceeded,
  ServiceUnavailable,
  DatabaseUnavailable,
  AuthAccountMismatch,
  DownloadWriteFailed,
  AssetDeletionPending,
  AssetVersionMismatch,
  AssetDeletionUncertain,
  AssetDeletionReviewRequired,
};

// The record for `code`: the client's own message and retry flag, no request id.
Error failure(Code code);

// The codes of an answer's error member that are passed on to the user; nullopt for any other.
std::optional<Code> serverCode(std::string_view code);

}  // namespace kelto::assets
