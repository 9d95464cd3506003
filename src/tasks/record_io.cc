#include "tasks/record_io.h"

namespace kelto::tasks {

bool readOptionalString(const json::Value* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->text();
  return true;
}

bool readOptionalAmount(const json::Value* v, std::optional<contracts::ExactAmount>& out) {
  out.reset();
  if (v == nullptr || v->isNull()) return true;
  return assign(contracts::readExactAmount(v), out.emplace());
}

json::Value timeValue(const contracts::Timestamp& t) {
  return json::Value::string(t.zero() ? "0001-01-01T00:00:00Z" : contracts::timestampText(t));
}

}  // namespace kelto::tasks
