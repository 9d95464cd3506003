/*
 * Turns lines into messages and values into lines. readMessage sorts a JSON-RPC object by its
 * members: a method with an id is a request, a method without one a notification, an id without a
 * method a response. The line builders share envelope() for the version member and line() for the
 * closing line feed.
 */
#include "mcp/protocol.h"

#include "json/writer.h"
#include "mcp/tools.h"

namespace kelto::mcp {

using json::Value;

json::Value supportedVersions() {
  Value v = Value::array({Value::string(std::string(kStatelessVersion))});
  for (std::string_view h : kHandshakeVersions) v.push(Value::string(std::string(h)));
  return v;
}

std::optional<Message> readMessage(std::string_view line, Unreadable& why) {
  auto doc = json::parse(line);
  if (!doc) {
    why.parseError = true;
    return std::nullopt;
  }
  if (!doc->isObject()) return std::nullopt;
  const Value* version = member(*doc, "jsonrpc");
  const Value* id = member(*doc, "id");
  // Stored before the remaining checks, so that a refusal further down still leaves the caller an
  // id to answer with.
  if (id != nullptr && (id->isString() || id->isNumber())) why.id = *id;
  if (version == nullptr || !version->isString() || version->text() != "2.0") return std::nullopt;
  Message m;
  if (const Value* method = member(*doc, "method")) {
    if (!method->isString()) return std::nullopt;
    m.method = method->text();
    const Value* params = member(*doc, "params");
    // Absent and null params are both accepted and leave m.params null; an array is refused.
    if (params != nullptr && !params->isObject() && !params->isNull()) return std::nullopt;
    if (params != nullptr) m.params = *params;
    if (id == nullptr) {
      m.kind = Message::Kind::Notification;
      return m;
    }
    // An id of another type, such as an array or object, is refused here rather than taken for a
    // notification.
    if (!id->isString() && !id->isNumber()) return std::nullopt;
    m.kind = Message::Kind::Request;
    m.id = *id;
    return m;
  }
  if (id == nullptr) return std::nullopt;
  m.kind = Message::Kind::Response;
  m.id = *id;
  if (const Value* r = member(*doc, "result")) m.result = *r;
  if (const Value* e = member(*doc, "error")) m.error = *e;
  return m;
}

namespace {

std::string line(Value message) {
  // The default write options mean no indentation, which keeps the message on one line; the line
  // feed marks its end.
  return json::write(message) + "\n";
}

Value envelope() {
  return Value::object().add("jsonrpc", Value::string("2.0"));
}

}  // namespace

std::string resultLine(const Value& id, Value result) {
  return line(envelope().add("id", id).add("result", std::move(result)));
}

std::string errorLine(const Value& id, int code, std::string_view message, Value data) {
  Value error = Value::object();
  error.add("code", Value::number(std::to_string(code)));
  error.add("message", Value::string(std::string(message)));
  if (!data.isNull()) error.add("data", std::move(data));
  return line(envelope().add("id", id).add("error", std::move(error)));
}

std::string notificationLine(std::string_view method, Value params) {
  return line(envelope().add("method", Value::string(std::string(method))).add("params", std::move(params)));
}

std::string requestLine(const Value& id, std::string_view method, Value params) {
  return line(envelope()
                  .add("id", id)
                  .add("method", Value::string(std::string(method)))
                  .add("params", std::move(params)));
}

}  // namespace kelto::mcp
