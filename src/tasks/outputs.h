// The outputs of a task: records and the rules an output list must meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/document.h"

namespace kelto::tasks {

struct TaskOutput {
  std::optional<std::string> assetId;  // present exactly when the output is ready
  std::optional<std::string> errorCode;
  std::string id;
  std::int64_t ordinal = 0;  // 1 to 32
  std::string state;         // pending, storing, ready, failed
};

// Members in declaration order; absent optional members are left out.
json::Value taskOutputValue(const TaskOutput& o);
// {"items":[...]}
json::Value taskOutputListValue(const std::vector<TaskOutput>& items);

// Strict readers (see readTask). The list reader refuses a null or missing items member.
std::optional<TaskOutput> readTaskOutput(const json::Value* v);
std::optional<std::vector<TaskOutput>> readTaskOutputList(const json::Value* v);

// At most 32 outputs with unique output ids, strictly increasing ordinals from 1 to 32, known states,
// an asset id of the right form exactly on ready outputs, and error codes of the right form.
bool validOutputs(const std::vector<TaskOutput>& items);

}  // namespace kelto::tasks
