// An upload's resume record as found on disk: what is read writes back to text that reads the same.
#include "fuzz.h"
#include "qiv/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = kelto::qiv::decodeRecord(kelto::fuzz::text(data, size));
  if (!record) return 0;
  const std::string written = kelto::qiv::encodeRecord(*record);
  const auto again = kelto::qiv::decodeRecord(written);
  kelto::fuzz::check(again && kelto::qiv::encodeRecord(*again) == written);
  (void)kelto::qiv::validForResume(*record, record->resumeId);
  return 0;
}
