// The signed-in user of the client tests: hands a fixed identity and access token to the work, as the
// session manager would after its own checks, and counts the calls.
#pragma once

#include <functional>
#include <string>

#include "auth/identity.h"
#include "testing/samples.h"

namespace kelto::test {

class FakeSession final : public auth::UserSession {
 public:
  auth::Identity identity = sampleIdentity();
  std::string token = "access-token-1";
  int calls = 0;

  Status WithUser(const platform::Context&,
                  const std::function<Status(const auth::Identity&, const std::string&)>& fn) override {
    ++calls;
    return fn(identity, token);
  }
};

}  // namespace kelto::test
