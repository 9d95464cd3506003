// The signed-in user of the client tests: hands a fixed identity and access token to the work, as the
// session manager would after its own checks, and counts the calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "auth/identity.h"
#include "contracts/error.h"
#include "platform/clock.h"
#include "testing/samples.h"

namespace kelto::test {

class FakeSession : public auth::UserSession {
 public:
  auth::Identity identity = sampleIdentity();
  std::string token = "access-token-1";
  int calls = 0;
  // When set, the identity is handed over good for an hour after this time, at each call: the session
  // manager hands over only a live session, and a test whose clock jumps ahead keeps it live.
  std::function<platform::Time()> now;
  // When set, the session is refused with this error and the work does not run.
  std::optional<Error> refusal;

  Status WithUser(const platform::Context&,
                  const std::function<Status(const auth::Identity&, const std::string&)>& fn) override {
    ++calls;
    if (refusal) return std::unexpected(*refusal);
    if (now) identity.expiresAt = now() + std::chrono::hours(1);
    return fn(identity, token);
  }
};

}  // namespace kelto::test
