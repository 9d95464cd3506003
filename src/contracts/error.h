// The error record every failure carries to the user, and the shape of the modules' error tables.
//
// Each module declares its codes as an enumeration and gives each its row in one function (`failure`
// in auth, tasks, config, contracts and command). A string never converts to a code, so raising a code
// that no table declares does not compile; a server's code is passed on only after its client looked it
// up into its own enumeration.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The record printed for every failure. An empty `code` marks an error that is not meant for the
// user's eyes; it is printed as INTERNAL_ERROR.
struct Error {
  std::string code;
  std::string message;
  std::string requestId;  // left out of the JSON when empty
  bool retryable = false;
  // Why, in a few words naming what was wrong (the option and the rule it broke), for the KELTO_DEBUG
  // line only: never part of the message or the envelope.
  std::string reason{};

  std::string text() const { return code + ": " + message; }
};

// An error with no user-facing record; `fail` prints it as INTERNAL_ERROR "命令执行失败".
inline Error InternalError() {
  return Error{};
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// One row of a module's error table: the code as users see it, the module's message for it (empty
// where every raising site gives its own), and whether repeating the command unchanged may succeed.
struct ErrorRow {
  std::string_view code;
  std::string_view message;
  bool retryable = false;
};

// The record of a row, without a request id.
inline Error rowError(const ErrorRow& row) {
  return Error{std::string(row.code), std::string(row.message), "", row.retryable};
}

// The code among `allowed` whose row shows `name`: how a client looks a server's code up in its allowlist.
template <class Code, class Codes, class RowOf>
std::optional<Code> codeShown(std::string_view name, const Codes& allowed, RowOf row) {
  for (const Code c : allowed) {
    if (row(c).code == name) return c;
  }
  return std::nullopt;
}

}  // namespace kelto
