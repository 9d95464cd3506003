/*
 * Builds the JSON answers that the routes and the asset registry return, by splicing ready JSON
 * text, writing an error envelope, or taking a finished body as it is.
 */
#include "answer.h"

#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {

Answer dataAnswer(std::string_view dataJson, int status) {
  Answer a;
  a.status = status;
  // Nine is the wrapper's length: eight characters for {"data": and one for the closing brace.
  a.body.reserve(dataJson.size() + 9);
  a.body.append(R"({"data":)").append(dataJson).append("}");
  return a;
}

Answer errorAnswer(int status, std::string_view code, std::string_view message, bool retryable) {
  json::Value error = json::Value::object();
  error.add("code", json::Value::string(std::string(code)))
      .add("message", json::Value::string(std::string(message)))
      .add("retryable", json::Value::boolean(retryable));
  json::Value envelope = json::Value::object();
  envelope.add("error", std::move(error));
  Answer a;
  a.status = status;
  a.body = json::write(envelope);
  return a;
}

Answer jsonAnswer(std::string body, int status) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

}  // namespace kelto::sandbox
