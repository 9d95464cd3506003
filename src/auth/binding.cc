/*
 * Holds on to the first account it is given: admit() turns away a foreign or incomplete identity
 * before rebind() can store it, and a stored identity is not replaced.
 */
#include "auth/binding.h"

namespace kelto::auth {

bool sameAccount(const Identity& a, const Identity& b) {
  return a.appId == b.appId && a.identityId == b.identityId && a.globalUserId == b.globalUserId;
}

AccountBinding::Verdict AccountBinding::admit(const Identity& id, std::string_view appId) {
  if (id.appId != appId || id.identityId.empty() || id.globalUserId.empty()) return Verdict::Expired;
  return rebind(id) ? Verdict::Same : Verdict::Other;
}

bool AccountBinding::rebind(const Identity& id) {
  if (bound_) return sameAccount(*bound_, id);
  bound_ = id;
  return true;
}

}  // namespace kelto::auth
