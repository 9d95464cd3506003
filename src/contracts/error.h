// The error record every failure carries to the user, and the shape of the modules' error tables.
//
// Each module declares its codes as an enumeration and gives each its row in one function (`failure`
// in auth, tasks, config, contracts and command). A string never converts to a code, so raising a code
// that no table declares does not compile; a server's code is passed on only after its client looked it
// up in its own allowlist, an explicit list of its codes. The record keeps the enumeration value it was
// raised with, so `is` asks which row raised it, never compares text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kelto {

// Which code of which module's table raised a record: the enumeration, told apart by its type, and the
// value in it. Empty for a record no table raised (a server's, before its client looked the code up).
class RaisedCode {
 public:
  constexpr RaisedCode() = default;
  template <class Code>
  requires std::is_enum_v<Code>
  constexpr explicit RaisedCode(Code code) : table_(&kTable<Code>), value_(static_cast<int>(code)) {}

  friend constexpr bool operator==(const RaisedCode&, const RaisedCode&) = default;

 private:
  // One object per enumeration; its address names the table.
  template <class Code>
  static constexpr char kTable = 0;

  const char* table_ = nullptr;
  int value_ = 0;
};

// The record printed for every failure. An empty `code` marks an error that is not meant for the
// user's eyes; it is printed as INTERNAL_ERROR.
struct Error {
  std::string code;
  std::string message;
  std::string requestId;  // left out of the JSON when empty
  bool retryable = false;
  RaisedCode raised{};  // never printed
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

// The record of `code`, whose row is `row`, without a request id.
template <class Code>
Error rowError(Code code, const ErrorRow& row) {
  return Error{std::string(row.code), std::string(row.message), "", row.retryable, RaisedCode(code)};
}

// Whether `e` was raised as `code` of its module's table; its message and request id are not looked at.
template <class Code>
requires std::is_enum_v<Code>
bool is(const Error& e, Code code) {
  return e.raised == RaisedCode(code);
}

// The code among `allowed` whose row shows `name`: how a client looks a server's code up in its
// allowlist, which names each code it passes on (an enumeration's order says nothing of which pass).
template <class Code, class Codes, class RowOf>
std::optional<Code> codeShown(std::string_view name, const Codes& allowed, RowOf row) {
  for (const Code c : allowed) {
    if (row(c).code == name) return c;
  }
  return std::nullopt;
}

}  // namespace kelto
