// The Corvane platform's answers: a device authorization (created, recovered or polled) and a session
// with its account (sign-in and refresh), read both ways the client reads them.
#include "auth/device_authorization.h"
#include "auth/state.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = kelto::fuzz::document(kelto::fuzz::text(data, size));
  if (!doc) return 0;
  (void)kelto::auth::readDeviceResponse(*doc);
  for (const auto mode : {kelto::json::Mode::Lenient, kelto::json::Mode::Strict}) {
    (void)kelto::auth::readSession(*doc, mode);
    (void)kelto::auth::readAccount(*doc, mode);
  }
  return 0;
}
