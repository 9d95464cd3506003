/*
 * Writes results and errors as a JSON envelope and reads such an envelope back. Success and
 * Failure put text from json::write inside a one-member object, with errorValue building the error
 * record. readEnvelope parses a body, keeps its data both as a value and as raw text, and reads
 * the error member through readError.
 */
#include "contracts/protocol.h"

#include <utility>

#include "json/binding.h"
#include "json/writer.h"

namespace kelto::contracts {

json::Value errorValue(const Error& e) {
  auto v = json::Value::object();
  v.add("code", json::Value::string(e.code));
  v.add("message", json::Value::string(e.message));
  if (!e.requestId.empty()) v.add("requestId", json::Value::string(e.requestId));
  v.add("retryable", json::Value::boolean(e.retryable));
  return v;
}

std::string Success(const json::Value& value) {
  std::string out = "{\"data\":";
  out += json::write(value);
  out += '}';
  return out;
}

std::string Failure(const Error& e) {
  std::string out = "{\"error\":";
  out += json::write(errorValue(e));
  out += '}';
  return out;
}

namespace {

// The server's error record, read leniently; nullopt when it is not an object of the right types.
std::optional<Error> readError(const json::Value& v) {
  json::Fields f(v, json::Mode::Lenient);
  Error e;
  e.code = f.text("code");
  e.message = f.text("message");
  e.requestId = f.text("requestId");
  e.retryable = f.flag("retryable");
  if (!f.ok()) return std::nullopt;
  return e;
}

}  // namespace

std::optional<EnvelopeIn> readEnvelope(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  EnvelopeIn env;
  // A body of null stops here with data, error and dataText unset, before Fields looks for
  // members.
  if (doc->isNull()) return env;
  json::Fields f(*doc, json::Mode::Lenient);
  if (const json::Value* data = f.value("data")) {
    // A copy, so the text stays usable once the caller's body buffer is gone.
    env.dataText = std::string(json::rawText(body, *data));
    env.data = *data;
  }
  env.error = f.optional("error", readError);
  if (!f.ok()) return std::nullopt;
  return env;
}

}  // namespace kelto::contracts
