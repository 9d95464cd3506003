// A saved training quote (`voices train --input`, `voices retrain --input`): the bare quote or the envelope
// printed for it. A quote that is read prints, bare and in its envelope, as text that reads back to the same
// quote.
#include "fuzz.h"
#include "json/writer.h"
#include "voices/training.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kelto::json;
  namespace voices = kelto::voices;
  const auto quote = voices::DecodeTrainingQuote(kelto::fuzz::text(data, size));
  if (!quote) return 0;
  const std::string written = json::write(voices::trainingQuoteValue(*quote));
  const auto bare = voices::DecodeTrainingQuote(written);
  kelto::fuzz::check(bare && json::write(voices::trainingQuoteValue(*bare)) == written);
  json::Value envelope = json::Value::object();
  envelope.add("data", voices::trainingQuoteValue(*quote));
  const auto wrapped = voices::DecodeTrainingQuote(json::write(envelope, {.indent = true}));
  kelto::fuzz::check(wrapped && json::write(voices::trainingQuoteValue(*wrapped)) == written);
  return 0;
}
