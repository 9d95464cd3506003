// The envelope every media-API answer comes in.
#include "contracts/protocol.h"
#include "fuzz.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = kelto::fuzz::text(data, size);
  const auto envelope = kelto::contracts::readEnvelope(body);
  if (envelope && envelope->data) {
    // The raw text of `data` is the member's own text in the body and reads as the same value.
    kelto::fuzz::check(body.find(envelope->dataText) != std::string_view::npos);
    auto again = kelto::json::parse(envelope->dataText);
    kelto::fuzz::check(again && kelto::json::write(*again) == kelto::json::write(*envelope->data));
  }
  return 0;
}
