// The platform's answer to a file-service grant request, read for a fixed user, origin and time. A grant
// that is read carries a printable token, the trusted origin, and an end after the moment it was read.
#include <chrono>

#include "auth/identity.h"
#include "fuzz.h"
#include "platform/clock.h"
#include "qiv/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  // 2030-01-01T00:00:00Z, the time the seeds' answers are written for.
  static const kelto::platform::Time now{std::chrono::seconds(1893456000)};
  static const kelto::auth::Identity id{
      .appId = "app_fuzz", .expiresAt = now + 1h, .globalUserId = "usr_fuzz", .identityId = "idn_fuzz"};
  constexpr std::string_view origin = "https://files.example.test";
  const auto grant = kelto::qiv::readGrant(kelto::fuzz::text(data, size), id, origin, now);
  if (!grant) return 0;
  const std::string_view token = grant->accessToken.view();
  kelto::fuzz::check(!token.empty() && grant->baseURL == origin && grant->expiresAt > now + 5s);
  for (const char c : token) kelto::fuzz::check(c >= '!' && c <= '~');
  return 0;
}
