// The media API's quote answer.
#include "contracts/amount.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No result is checked; the reader just has to return for any parsed document.
  if (auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size)))
    (void)kelto::contracts::readQuote(&*doc);
  return 0;
}
