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

// Prints a client's result as the record `toValue` makes of it, or its failure; the exit status.
template <class T, class ToValue>
int printResult(const Printer& print, const Result<T>& result, ToValue toValue) {
  return result ? print.emit(toValue(*result)) : print.fail(result.error());
}

// The same for a result that is its record already.
inline int printResult(const Printer& print, const Result<json::Value>& result) {
  return printResult(print, result, [](const json::Value& v) -> const json::Value& { return v; });
}

}  // namespace kelto::command
