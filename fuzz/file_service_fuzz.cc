// The file service's answers, read as the uploader reads them: an upload's parts and its stored
// object, through the lenient record reader.
#include "fuzz.h"
#include "qiv/record.h"
#include "qiv/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  (void)kelto::qiv::readPart(*doc);
  (void)kelto::qiv::readObject(*doc);
  kelto::qiv::Lenient answer(*doc);
  (void)answer.text("state");
  (void)answer.integer("size");
  (void)answer.flag("completed");
  if (const auto* parts = answer.find("parts")) {
    for (const auto& p : parts->items()) (void)kelto::qiv::readPart(p);
  }
  if (const auto* object = answer.find("object")) (void)kelto::qiv::readObject(*object);
  return 0;
}
