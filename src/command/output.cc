/*
 * Writes a command's one result or failure in the form the json flag selects, and gives back the
 * exit status.
 */
#include "command/output.h"

#include "command/failure.h"
#include "contracts/protocol.h"
#include "json/writer.h"
namespace kelto::command {

int Printer::emit(const json::Value& value) const {
  std::string bytes = json ? contracts::Success(value) : json::write(value, {.indent = true});
  bytes += '\n';
  return out.write(bytes) ? 0 : 1;
}

int Printer::fail(const Error& error) const {
  // Copied because the argument is const and an empty code has to be replaced.
  Error shown = error;
  if (shown.code.empty()) shown = failure(Code::InternalError);
  if (json) {
    (void)out.write(contracts::Failure(shown) + "\n");
  } else {
    (void)err.write(shown.text() + "\n");
  }
  return 1;
}

}  // namespace kelto::command
