// The account a media-API client acts for. A client binds the first identity it sees and refuses any
// other for the rest of the run, so that one command never mixes two accounts' records.
#pragma once

#include <optional>
#include <string_view>

#include "auth/identity.h"

namespace kelto::auth {

// The same account: application, identity and user.
bool sameAccount(const Identity& a, const Identity& b);

class AccountBinding {
 public:
  enum class Verdict {
    Same,     // the bound account, or the first one seen (now bound)
    Expired,  // another application than the configured one, or an incomplete identity
    Other,    // a different account than the bound one
  };

  // Checks an identity handed over by the session and binds it when nothing is bound yet.
  Verdict admit(const Identity& id, std::string_view appId);

  // Binds `id` unless another account is bound already; false then.
  bool rebind(const Identity& id);

 private:
  std::optional<Identity> bound_;
};

}  // namespace kelto::auth
