#include "tasks/lifecycle.h"

#include <algorithm>
#include <initializer_list>

#include "contracts/one_of.h"
#include "contracts/page.h"
#include "json/binding.h"
#include "json/writer.h"
#include "tasks/client.h"
#include "tasks/failure.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

using contracts::oneOf;

constexpr auto kPollPause = std::chrono::seconds(2);
constexpr int kMaxFailures = 5;

}  // namespace

json::Value taskValue(const Task& t) {
  json::Value v = json::Value::object();
  v.add("billingState", json::Value::string(t.billingState))
      .add("cancelRequested", json::Value::boolean(t.cancelRequested))
      .add("createdAt", timeValue(t.createdAt))
      .add("deliveryState", json::Value::string(t.deliveryState));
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
  if (v == nullptr || v->isNull()) return Task{};
  json::Fields f(*v, json::Mode::Strict);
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
  if (limit < 0 || page.items.size() > static_cast<std::size_t>(limit)) return false;
  if (!page.nextCursor.empty() && !taskId(page.nextCursor)) return false;
  std::string_view previous = after;  // any id is greater than an empty cursor
  for (const Task& t : page.items) {
    if (!validTask(t) || t.id <= previous) return false;
    previous = t.id;
  }
  return page.nextCursor.empty() || (!page.items.empty() && page.nextCursor == page.items.back().id);
}

std::string statusText(const Task& t) {
  return t.generationState + " / " + t.deliveryState + " / " + t.billingState;
}

bool atRest(const Task& t) {
  if (t.generationState == "unknown" || t.billingState == "review" || t.deliveryState == "failed")
    return true;
  const bool finished = oneOf(t.generationState, {"succeeded", "failed", "cancelled"});
  const bool charged = oneOf(t.billingState, {"settled", "released"});
  return finished && charged && (t.generationState != "succeeded" || t.deliveryState == "ready");
}

Result<Task> Client::Create(const platform::Context& ctx, std::string_view quote, std::string_view key) {
  if (!ValidCreateInput(quote, key)) return std::unexpected(failure(Code::InputInvalid));
  json::Value body = json::Value::object();
  body.add("quoteId", json::Value::string(std::string(quote)));
  Task t;
  Call call{"POST", "/v1/tasks", key, true, json::write(body), Kind::Task, std::nullopt};
  auto done = request(ctx, call, [&](const json::Value& data) { return assign(readTask(&data), t); });
  if (!done) return std::unexpected(std::move(done.error().error));
  // The server answered, but not with the task this request was about.
  if (!validTask(t) || t.quoteId != quote) return std::unexpected(failure(Code::SubmissionUnconfirmed));
  return t;
}

Outcome<Task> Client::task(const platform::Context& ctx, std::string_view method, std::string_view id,
                           std::string_view suffix, std::optional<platform::Time> deadline) {
  if (!taskId(id)) return std::unexpected(Delayed{failure(Code::InputInvalid), std::nullopt});
  Task t;
  Call call{
      method,  "/v1/tasks/" + std::string(id) + std::string(suffix), {}, false, std::nullopt, Kind::Task,
      deadline};
  auto done = request(ctx, call, [&](const json::Value& data) { return assign(readTask(&data), t); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!validTask(t) || t.id != id)
    return std::unexpected(Delayed{failure(Code::UpstreamInvalid), std::nullopt});
  return t;
}

Result<Task> Client::Get(const platform::Context& ctx, std::string_view id) {
  auto t = task(ctx, "GET", id, "", std::nullopt);
  if (!t) return std::unexpected(std::move(t.error().error));
  return std::move(*t);
}

Result<Task> Client::Cancel(const platform::Context& ctx, std::string_view id) {
  auto t = task(ctx, "POST", id, "/cancel", std::nullopt);
  if (!t) return std::unexpected(std::move(t.error().error));
  return std::move(*t);
}

Result<TaskList> Client::List(const platform::Context& ctx, std::string_view after, int limit) {
  if ((!after.empty() && !taskId(after)) || !contracts::validPageSize(limit)) {
    return std::unexpected(failure(Code::InputInvalid));
  }
  // Form-encoded, parameters in order of name; a task id needs no escaping.
  std::string path = "/v1/tasks?";
  if (!after.empty()) path += "after=" + std::string(after) + "&";
  path += "limit=" + std::to_string(limit);

  TaskList page;
  bool nullItems = false;
  Call call{"GET", std::move(path), {}, false, std::nullopt, Kind::TaskList, std::nullopt};
  auto done = request(ctx, call, [&](const json::Value& data) {
    json::Fields f(data, json::Mode::Lenient);
    const json::Value* items = f.value("items");
    nullItems = items != nullptr && items->isNull();
    return assign(readTaskList(&data), page);
  });
  if (!done) return std::unexpected(std::move(done.error().error));
  if (nullItems || !validTaskPage(page, after, limit)) return std::unexpected(failure(Code::UpstreamInvalid));
  return page;
}

Result<Task> Client::Wait(const platform::Context& ctx, std::string_view id, platform::Output* progress,
                          std::chrono::milliseconds timeout) {
  const platform::Time deadline = clock.now() + timeout;
  const auto interrupted = [] { return std::unexpected(failure(Code::WaitInterrupted)); };
  std::string last;
  int failures = 0;
  for (;;) {
    if (ended(ctx, deadline)) return interrupted();
    std::chrono::seconds pause = kPollPause;
    auto t = task(ctx, "GET", id, "", deadline);
    if (t) {
      const std::string status = statusText(*t);
      if (status != last && progress != nullptr) {
        (void)progress->write("任务状态：" + status + "\n");  // losing a progress line is harmless
        last = status;
      }
      if (atRest(*t)) return std::move(*t);
      failures = 0;
    } else {
      if (ended(ctx, deadline)) return interrupted();
      const Delayed& e = t.error();
      if (e.delay) {
        pause = std::max(*e.delay, kPollPause);
      } else if (!e.error.retryable) {
        return std::unexpected(e.error);
      }
      if (++failures > kMaxFailures) return std::unexpected(e.error);
      pause = std::max(pause, std::chrono::seconds(1LL << failures));
    }
    // The wait's end cuts the pause short, and then ends the wait.
    const platform::Time at = clock.now();
    const auto step = std::min<std::chrono::milliseconds>(
        pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - at));
    if (step <= std::chrono::milliseconds::zero() || !clock.wait(ctx, at + step) || step < pause)
      return interrupted();
  }
}

}  // namespace kelto::tasks
