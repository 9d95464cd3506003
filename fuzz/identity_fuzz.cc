// The media API's identity answer (`/v1/me`).
#include "auth/identity.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size))) (void)kelto::auth::readIdentity(*doc);
  return 0;
}
