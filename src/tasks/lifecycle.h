// Task records and the rules a task answer must meet: the record itself, a page of the task list, and
// when Wait may stop watching.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "json/document.h"

namespace kelto::tasks {

struct Task {
  std::string billingState;  // pending, reserved, settling, settled, released, review
  bool cancelRequested = false;
  contracts::Timestamp createdAt;
  std::string deliveryState;             // pending, storing, ready, failed
  std::optional<std::string> errorCode;  // absent when there is none
  std::string generationState;           // queued, running, succeeded, failed, cancelled, unknown
  std::string id;
  std::string quoteId;
  contracts::Timestamp updatedAt;
};

// One page of the user's tasks; `nextCursor` is empty at the end of the list.
struct TaskList {
  std::vector<Task> items;
  std::string nextCursor;
};

// JSON forms with the members in declaration order; an absent errorCode is left out.
json::Value taskValue(const Task& t);
json::Value taskListValue(const TaskList& l);

// Strict readers: names match without regard to letter case, a member the record lacks is refused, a
// value of the wrong JSON type is refused, a missing or null member keeps its zero value (an absent
// errorCode). nullopt on any refusal.
std::optional<Task> readTask(const json::Value* v);
std::optional<TaskList> readTaskList(const json::Value* v);

// The quote id has the quote-id form and the key is 16 to 128 of A-Z a-z 0-9 _ . : -
bool ValidCreateInput(std::string_view quoteId, std::string_view key);

// Ids of the right forms, states among their values, a creation time with the update not before it,
// and an error code of the right form when there is one.
bool validTask(const Task& t);

// The answer to a list request after `after` with `limit`: at most `limit` valid tasks in strictly
// increasing id order above `after`, and a cursor that is empty or the last task's id.
bool validTaskPage(const TaskList& page, std::string_view after, int limit);

// "generation / delivery / billing", the progress line Wait writes.
std::string statusText(const Task& t);

// The task needs no more watching: finished with its charge settled or released (and, when it
// succeeded, its outputs stored), or in a state that needs a person.
bool atRest(const Task& t);

}  // namespace kelto::tasks
