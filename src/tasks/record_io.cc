/*
 * Turns a timestamp into JSON text, with a fixed spelling for zero.
 */
#include "tasks/record_io.h"

namespace kelto::tasks {

json::Value timeValue(const contracts::Timestamp& t) {
  return json::Value::string(t.zero() ? "0001-01-01T00:00:00Z" : contracts::timestampText(t));
}

}  // namespace kelto::tasks
