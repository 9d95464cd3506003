#include "contracts/protocol.h"

#include "json/binding.h"
#include "json/writer.h"

#include <array>
#include <utility>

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
  static constexpr std::array<std::string_view, 4> kFields = {"code", "message", "requestId", "retryable"};
  auto bound = json::bind(v, kFields, json::Mode::Lenient);
  if (!bound) return std::nullopt;
  auto code = json::readString((*bound)[0]);
  auto message = json::readString((*bound)[1]);
  auto requestId = json::readString((*bound)[2]);
  auto retryable = json::readBool((*bound)[3]);
  if (!code || !message || !requestId || !retryable) return std::nullopt;
  return Error{*code, *message, *requestId, *retryable};
}

}  // namespace

std::optional<EnvelopeIn> readEnvelope(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  EnvelopeIn env;
  if (doc->isNull()) return env;
  static constexpr std::array<std::string_view, 2> kFields = {"data", "error"};
  auto bound = json::bind(*doc, kFields, json::Mode::Lenient);
  if (!bound) return std::nullopt;
  if (const json::Value* data = (*bound)[0]) {
    env.dataText = std::string(json::rawText(body, *data));
    env.data = *data;
  }
  if (const json::Value* err = (*bound)[1]; err && !err->isNull()) {
    auto e = readError(*err);
    if (!e) return std::nullopt;
    env.error = std::move(*e);
  }
  return env;
}

}  // namespace kelto::contracts
