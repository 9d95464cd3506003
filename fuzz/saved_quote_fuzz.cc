// A saved quote (`tasks create --input`): the bare quote or the envelope printed for it.
#include "fuzz.h"
#include "tasks/quotes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelto::tasks::DecodeQuote(kelto::fuzz::text(data, size));
  return 0;
}
