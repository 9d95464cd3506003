// The time readers: RFC 3339 (answers, stored records), HTTP-date and Retry-After (answer headers).
#include "api/retry_after.h"
#include "contracts/amount.h"
#include "fuzz.h"
#include "platform/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelto::fuzz::text(data, size);
  // A fixed time takes the place of the real clock for the readers that need one, so an input that
  // fails once fails again when replayed.
  const auto now = kelto::platform::parseRFC3339("2026-10-24T08:00:00Z");
  kelto::fuzz::check(now.has_value());
  (void)kelto::platform::parseRFC3339(text);
  (void)kelto::platform::parseHTTPDate(text);
  (void)kelto::platform::parseHTTPDate(text, *now);
  (void)kelto::api::readRetryAfter(text, *now);
  (void)kelto::contracts::parseTimestamp(text);
  return 0;
}
