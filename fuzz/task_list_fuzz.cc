// The media API's task list answer.
#include "fuzz.h"
#include "json/writer.h"
#include "tasks/lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  // A list that can be read must print as JSON that parses; its contents are not compared with the
  // input.
  if (auto list = kelto::tasks::readTaskList(&*doc)) {
    kelto::fuzz::check(
        kelto::json::parse(kelto::json::write(kelto::tasks::taskListValue(*list))).has_value());
  }
  return 0;
}
