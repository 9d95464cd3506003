// The error record every failure carries to the user, the result envelope, and their JSON forms.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace kelto {

// The record printed for every failure. An empty `code` marks an error that is not meant for the
// user's eyes; it is printed as INTERNAL_ERROR.
struct Error {
  std::string code;
  std::string message;
  std::string requestId;  // left out of the JSON when empty
  bool retryable = false;

  std::string text() const { return code + ": " + message; }
};

Error NewError(std::string code, std::string message, bool retryable);

// An error with no user-facing record; `fail` prints it as INTERNAL_ERROR "命令执行失败".
Error InternalError();

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

namespace contracts {

// The record with its JSON members in order: code, message, requestId (when set), retryable.
json::Value errorValue(const Error& e);

// {"data":<value>} in compact form.
std::string Success(const json::Value& value);

// {"error":{...}} in compact form.
std::string Failure(const Error& e);

// Reads a result envelope leniently: members other than data and error are ignored, names match
// without regard to case, a repeated member takes its last value. nullopt when the body is not a JSON
// object (null reads as an empty envelope).
struct EnvelopeIn {
  std::optional<json::Value> data;  // absent -> nullopt; a JSON null is kept
  std::optional<Error> error;       // the server's error record, when present and not null
  std::string dataText;             // raw text of data as it stood in the body
};
std::optional<EnvelopeIn> readEnvelope(std::string_view body);

}  // namespace contracts
}  // namespace kelto
