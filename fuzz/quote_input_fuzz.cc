// The user's quote request (`quotes create --input`), through the strict reader and the command's own.
#include "command/quotes.h"
#include "contracts/quote.h"
#include "fuzz.h"
#include "json/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelto::fuzz::text(data, size);
  const auto strict = kelto::contracts::DecodeQuoteInput(text);
  (void)kelto::command::decodeCommandQuote(text);
  // Only one JSON object without repeated members can be a request.
  if (strict) kelto::fuzz::check(kelto::json::uniqueObject(text));
  return 0;
}
