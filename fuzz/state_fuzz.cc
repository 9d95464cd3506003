// The signed-in state as the credential store hands it back: what is read writes back to text that
// reads the same.
#include "auth/state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = kelto::auth::decodeState(kelto::fuzz::text(data, size));
  if (!state) return 0;
  const std::string written = kelto::auth::encodeState(*state);
  const auto again = kelto::auth::decodeState(written);
  kelto::fuzz::check(again && kelto::auth::encodeState(*again) == written);
  return 0;
}
