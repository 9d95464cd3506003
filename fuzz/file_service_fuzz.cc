// The file service's answers, read as the uploader reads them: an upload's parts and its stored
// object, through the lenient record readers.
#include "fuzz.h"
#include "json/binding.h"
#include "qiv/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  (void)kelto::qiv::readPart(*doc);
  (void)kelto::qiv::readObject(*doc);
  kelto::json::Fields answer(*doc, kelto::json::Mode::Lenient);
  (void)answer.list("parts", kelto::qiv::readPart);
  (void)answer.optional("object", kelto::qiv::readObject);
  return 0;
}
