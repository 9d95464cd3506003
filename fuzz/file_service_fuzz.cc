// The file service's answers, read as the uploader reads them: a create, a part's authorization, an
// upload's status with its parts, a completion and a polled operation, and the part and object records
// inside them.
#include "fuzz.h"
#include "qiv/answers.h"
#include "qiv/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  (void)kelto::qiv::readPart(*doc);
  (void)kelto::qiv::readObject(*doc);
  (void)kelto::qiv::readTarget(&*doc);
  (void)kelto::qiv::readInitiation(*doc);
  (void)kelto::qiv::readPartTarget(*doc);
  if (auto status = kelto::qiv::readUploadStatus(*doc)) {
    for (const auto& part : status->parts) {
      const auto again = kelto::qiv::readPart(kelto::qiv::partValue(part));
      kelto::fuzz::check(again && *again == part);
    }
  }
  (void)kelto::qiv::readCompletion(*doc);
  if (auto op = kelto::qiv::readOperation(*doc); op && op->object) {
    const auto again = kelto::qiv::readObject(kelto::qiv::objectValue(*op->object));
    kelto::fuzz::check(again && *again == *op->object);
  }
  return 0;
}
