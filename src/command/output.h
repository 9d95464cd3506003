// How every command ends: one result or one failure, printed in the requested form.
#pragma once

#include "contracts/error.h"
#include "json/document.h"
#include "platform/console.h"

namespace kelto::command {

// Where one command prints. Both streams must outlive the printer.
struct Printer {
  platform::Output& out;
  platform::Output& err;
  bool json = false;  // --json: one envelope on `out` for a result and for a failure

  // Prints a result: with `json` the envelope {"data":…} on `out`, else the value as indented JSON.
  // Returns 0, or 1 when writing to `out` failed.
  int emit(const json::Value& value) const;

  // Prints a failure: with `json` the envelope {"error":…} on `out`, else "CODE: message" on `err`.
  // An error without a user-facing record is printed as INTERNAL_ERROR. Always returns 1.
  int fail(const Error& error) const;
};

}  // namespace kelto::command
