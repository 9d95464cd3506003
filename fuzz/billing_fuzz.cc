// The media API's task billing answer.
#include "fuzz.h"
#include "json/writer.h"
#include "tasks/billing.h"

// A billing record that can be read must print as JSON that parses; the reprint is not read back
// or compared with the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  if (auto billing = kelto::tasks::readTaskBilling(&*doc)) {
    kelto::fuzz::check(
        kelto::json::parse(kelto::json::write(kelto::tasks::taskBillingValue(*billing))).has_value());
  }
  return 0;
}
