#include "auth/binding.h"

namespace kelto::auth {

AccountBinding::Verdict AccountBinding::check(const Identity& id, std::string_view appId,
                                              std::string_view accessToken) {
  if (id.appId != appId || id.identityId.empty() || id.globalUserId.empty() || accessToken.empty())
    return Verdict::Expired;
  std::lock_guard lock(mu_);
  if (!bound_) {
    bound_ = id;
    return Verdict::Bound;
  }
  const bool same = bound_->appId == id.appId && bound_->identityId == id.identityId &&
                    bound_->globalUserId == id.globalUserId;
  return same ? Verdict::Bound : Verdict::OtherAccount;
}

}  // namespace kelto::auth
