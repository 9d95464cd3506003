// The account an API client acts for. The first identity that passes the checks binds the client, and
// every later request of that client must come from the same account, so that a sign-in as someone else
// halfway through a command never mixes two accounts' records.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "auth/identity.h"

namespace kelto::auth {

class AccountBinding {
 public:
  enum class Verdict {
    Bound,         // the request may go out for this account
    Expired,       // another application's identity, or one without ids or token
    OtherAccount,  // the client is bound to another account
  };

  // Checks the identity `WithUser` handed over against the configured application, and binds it when
  // nothing is bound yet. The binding stays even if the request then fails. Thread-safe; the lock is
  // released before it returns, so it is never held while a request is in flight.
  Verdict check(const Identity& id, std::string_view appId, std::string_view accessToken);

 private:
  std::mutex mu_;
  std::optional<Identity> bound_;
};

}  // namespace kelto::auth
