// The result envelope and the JSON forms of the error record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.h"
#include "json/document.h"

namespace kelto::contracts {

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

}  // namespace kelto::contracts
