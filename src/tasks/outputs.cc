/*
 * Writes the outputs of a task as JSON, reads them back and checks the list as a whole. Reading
 * settles the shape only; ids, states, ordinals and the tie between state and asset are left to
 * validOutputs, which a caller runs on the list it has read.
 */
#include "tasks/outputs.h"

#include <set>

#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

constexpr std::size_t kMaxOutputs = 32;
constexpr std::int64_t kMaxOrdinal = 32;

}  // namespace

json::Value taskOutputValue(const TaskOutput& o) {
  json::Value v = json::Value::object();
  if (o.assetId) v.add("assetId", json::Value::string(*o.assetId));
  if (o.errorCode) v.add("errorCode", json::Value::string(*o.errorCode));
  v.add("id", json::Value::string(o.id))
      .add("ordinal", json::Value::number(std::to_string(o.ordinal)))
      .add("state", json::Value::string(o.state));
  return v;
}

json::Value taskOutputListValue(const std::vector<TaskOutput>& items) {
  json::Value list = json::Value::array();
  for (const TaskOutput& o : items) list.push(taskOutputValue(o));
  json::Value v = json::Value::object();
  v.add("items", std::move(list));
  return v;
}

std::optional<TaskOutput> readTaskOutput(const json::Value* v) {
  if (v == nullptr || v->isNull()) return TaskOutput{};
  json::Fields f(*v, json::Mode::Strict);
  return f.result(TaskOutput{
      .assetId = f.optional("assetId", json::readString),
      .errorCode = f.optional("errorCode", json::readString),
      .id = f.text("id"),
      .ordinal = f.integer("ordinal"),
      .state = f.text("state"),
  });
}

std::optional<std::vector<TaskOutput>> readTaskOutputList(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  json::Fields f(*v, json::Mode::Strict);
  // A missing member otherwise reads as its zero value, so without this {} would pass for a task
  // with no outputs.
  if (!f.has("items")) f.refuse();  // the list itself is required
  return f.result(f.list("items", readTaskOutput));
}

bool validOutputs(const std::vector<TaskOutput>& items) {
  if (items.size() > kMaxOutputs) return false;
  std::set<std::string_view> ids;
  std::int64_t previous = 0;
  for (const TaskOutput& o : items) {
    // insert reports false for an id already seen. The set holds views into items, which outlives
    // it.
    if (!outputId(o.id) || !ids.insert(o.id).second) return false;
    // Starting from 0 makes 1 the lowest ordinal. Gaps are allowed: 1, 3, 4 passes, while 1, 1 and
    // 2, 1 fail.
    if (o.ordinal <= previous || o.ordinal > kMaxOrdinal) return false;
    previous = o.ordinal;
    if (o.state != "pending" && o.state != "storing" && o.state != "ready" && o.state != "failed")
      return false;
    // Compares two booleans, so a ready output without an asset and a storing output with one are
    // both refused.
    if ((o.state == "ready") != o.assetId.has_value()) return false;
    if (o.assetId && !assetId(*o.assetId)) return false;
    if (o.errorCode && !errorCode(*o.errorCode)) return false;
  }
  return true;
}

}  // namespace kelto::tasks
