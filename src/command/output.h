// How every command ends: one result or one failure, printed in the requested form.
#pragma once

#include "contracts/protocol.h"
#include "json/json.h"
#include "platform/console.h"

namespace kelto::command {

// Prints a result: with `json` the envelope {"data":…} on stdout, else the value as indented JSON.
// Returns 0, or 1 when writing to stdout failed.
int emit(platform::Output& out, platform::Output& err, bool json, const json::Value& value);

// Prints a failure: with `json` the envelope {"error":…} on stdout, else "CODE: message" on stderr.
// An error without a user-facing record is printed as INTERNAL_ERROR. Always returns 1.
int fail(platform::Output& out, platform::Output& err, bool json, const Error& error);

}  // namespace kelto::command
