// Running a credential helper: a program of the user's own choice (KELTO_CREDENTIAL_HELPER) that keeps
// kelto's credential-store entries for it. What it is asked and how it answers is the vault's
// (auth/credential_helper); this runs it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/keyring.h"
#include "platform/secret.h"

namespace kelto::platform {

struct HelperFailure {
  KeyringFailure failure;  // Unavailable or Cancelled
  std::string why;         // for the debug lines: never anything the helper wrote
};

// Runs `program` directly (no shell; a name without "/" is looked for in PATH) with the one argument
// `operation`, `request` on its standard input and its standard error left as kelto's own. Returns
// what it wrote to standard output (at most 64 KiB) once it exits with status 0. A helper that has not
// finished within `limit` is killed (Unavailable); when the run is cancelled, it is stopped and the
// result is Cancelled. It gets no other descriptor of kelto's.
std::expected<Secret, HelperFailure> runCredentialHelper(const std::string& program,
                                                         std::string_view operation, const Secret& request,
                                                         std::chrono::milliseconds limit);

}  // namespace kelto::platform
