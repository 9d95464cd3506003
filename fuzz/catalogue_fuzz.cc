// The media API's model catalogue and single-model answers (the raw `data` text of the envelope).
#include "catalogue/client.h"
#include "fuzz.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelto::fuzz::text(data, size);
  for (const auto decode : {kelto::catalogue::DecodeCatalogue, kelto::catalogue::DecodeModel}) {
    auto record = decode(text);
    // What is printed is JSON that reads back.
    if (record) kelto::fuzz::check(kelto::json::parse(kelto::json::write(*record)).has_value());
  }
  return 0;
}
