// The signed-in identity as the media API confirms it, and the one operation every API client uses to
// act for the user.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/state.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/context.h"

namespace kelto::auth {

struct Identity {
  std::string appId;
  Time expiresAt{};
  std::string globalUserId;
  std::string identityId;
  std::string platform;
  std::string sessionFamilyId;
};

// Members in order: appId, expiresAt, globalUserId, identityId, platform, sessionFamilyId.
json::Value identityValue(const Identity& id);
// Lenient reading of the media API's identity record.
std::optional<Identity> readIdentity(const json::Value& v);

// Runs authenticated work with the confirmed identity and a current access token, under the
// credential lock. The function's error comes back unchanged.
class UserSession {
 public:
  virtual ~UserSession() = default;
  virtual Status WithUser(
      const platform::Context& ctx,
      const std::function<Status(const Identity&, const std::string& accessToken)>& fn) = 0;
};

}  // namespace kelto::auth
