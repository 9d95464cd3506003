// Helpers shared by the package's strict record readers and JSON writers.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "contracts/amount.h"
#include "json/binding.h"
#include "json/document.h"

namespace kelto::tasks {

// Moves a read record into `out`; false when there is none.
template <class T>
bool assign(std::optional<T>&& read, T& out) {
  if (!read) return false;
  out = std::move(*read);
  return true;
}

using json::readStrings;

// An optional string member: missing or null is absent; a non-string is refused.
bool readOptionalString(const json::Value* v, std::optional<std::string>& out);

using contracts::readTimestamp;

// An optional exact amount: missing or null is absent; otherwise both members as strings, nothing else.
bool readOptionalAmount(const json::Value* v, std::optional<contracts::ExactAmount>& out);

// A time in the offset the server gave; the zero time as the year-one instant.
json::Value timeValue(const contracts::Timestamp& t);

}  // namespace kelto::tasks
