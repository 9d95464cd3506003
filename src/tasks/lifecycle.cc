/*
 * Turns task records into JSON and back, then judges what was read. The readers settle only names
 * and JSON types, so a record they return can still hold an empty id or an unknown state.
 * validTask checks the values, and validTaskPage applies it to each item along with the order and
 * cursor rules. atRest and statusText take the state strings as they stand, so a record should
 * pass validTask before either is relied on.
 */
#include "tasks/lifecycle.h"

#include <initializer_list>

#include "contracts/one_of.h"
#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

using contracts::oneOf;

}  // namespace

json::Value taskValue(const Task& t) {
  json::Value v = json::Value::object();
  v.add("billingState", json::Value::string(t.billingState))
      .add("cancelRequested", json::Value::boolean(t.cancelRequested))
      .add("createdAt", timeValue(t.createdAt))
      .add("deliveryState", json::Value::string(t.deliveryState));
  // The chain breaks here so that an optional errorCode still lands between deliveryState and
  // generationState.
  if (t.errorCode) v.add("errorCode", json::Value::string(*t.errorCode));
  v.add("generationState", json::Value::string(t.generationState))
      .add("id", json::Value::string(t.id))
      .add("quoteId", json::Value::string(t.quoteId))
      .add("updatedAt", timeValue(t.updatedAt));
  return v;
}

json::Value taskListValue(const TaskList& l) {
  json::Value items = json::Value::array();
  for (const Task& t : l.items) items.push(taskValue(t));
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", json::Value::string(l.nextCursor));
  return v;
}

std::optional<Task> readTask(const json::Value* v) {
  // Null gives a default record instead of a refusal; its empty id then fails validTask.
  if (v == nullptr || v->isNull()) return Task{};
  json::Fields f(*v, json::Mode::Strict);
  // The record is built before result is entered, so each member has been read by the time a
  // refusal is decided.
  return f.result(Task{
      .billingState = f.text("billingState"),
      .cancelRequested = f.flag("cancelRequested"),
      .createdAt = f.read("createdAt", readTimestamp),
      .deliveryState = f.text("deliveryState"),
      .errorCode = f.optional("errorCode", json::readString),
      .generationState = f.text("generationState"),
      .id = f.text("id"),
      .quoteId = f.text("quoteId"),
      .updatedAt = f.read("updatedAt", readTimestamp),
  });
}

std::optional<TaskList> readTaskList(const json::Value* v) {
  if (v == nullptr || v->isNull()) return TaskList{};
  json::Fields f(*v, json::Mode::Strict);
  return f.result(TaskList{.items = f.list("items", readTask), .nextCursor = f.text("nextCursor")});
}

bool ValidCreateInput(std::string_view quote, std::string_view key) {
  return quoteId(quote) && idempotencyKey(key);
}

bool validTask(const Task& t) {
  return taskId(t.id) && quoteId(t.quoteId) &&
         oneOf(t.generationState, {"queued", "running", "succeeded", "failed", "cancelled", "unknown"}) &&
         oneOf(t.deliveryState, {"pending", "storing", "ready", "failed"}) &&
         oneOf(t.billingState, {"pending", "reserved", "settling", "settled", "released", "review"}) &&
         !t.createdAt.zero() && !t.updatedAt.zero() && t.updatedAt.time >= t.createdAt.time &&
         (!t.errorCode || errorCode(*t.errorCode));
}

bool validTaskPage(const TaskList& page, std::string_view after, int limit) {
  // The sign is tested before the cast, since -1 as a size_t would be a huge limit that lets every
  // page through.
  if (limit < 0 || page.items.size() > static_cast<std::size_t>(limit)) return false;
  if (!page.nextCursor.empty() && !taskId(page.nextCursor)) return false;
  std::string_view previous = after;  // any id is greater than an empty cursor
  for (const Task& t : page.items) {
    // Comparing with <= refuses a repeated id as well as a falling one, and an item equal to the
    // cursor sent.
    if (!validTask(t) || t.id <= previous) return false;
    previous = t.id;
  }
  // An empty page may not carry a cursor, and testing for that first keeps back() off an empty
  // vector.
  return page.nextCursor.empty() || (!page.items.empty() && page.nextCursor == page.items.back().id);
}

std::string statusText(const Task& t) {
  return t.generationState + " / " + t.deliveryState + " / " + t.billingState;
}

bool atRest(const Task& t) {
  // Any one of these ends the watch, even while generation is still running.
  if (t.generationState == "unknown" || t.billingState == "review" || t.deliveryState == "failed")
    return true;
  const bool finished = oneOf(t.generationState, {"succeeded", "failed", "cancelled"});
  const bool charged = oneOf(t.billingState, {"settled", "released"});
  // With the charge settled, succeeded and storing keeps watching, succeeded and ready stops, and
  // failed stops whatever is still pending in delivery.
  return finished && charged && (t.generationState != "succeeded" || t.deliveryState == "ready");
}

}  // namespace kelto::tasks
