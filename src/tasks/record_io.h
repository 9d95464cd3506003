// Helpers shared by the package's strict record readers and JSON writers.
#pragma once

#include <optional>

#include "contracts/amount.h"
#include "json/document.h"

namespace kelto::tasks {

// Moves a read record into `out`; false when there is none.
template <class T>
bool assign(std::optional<T>&& read, T& out) {
  if (!read) return false;
  out = std::move(*read);
  return true;
}

using contracts::readTimestamp;

// A time in the offset the server gave; the zero time as the year-one instant.
json::Value timeValue(const contracts::Timestamp& t);

}  // namespace kelto::tasks
