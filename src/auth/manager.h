// The session manager: login (through the device authorization), the session check with refresh, the
// user binding every API client goes through, and logout. Everything it does with the state happens
// under the credential lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/client.h"
#include "auth/device_authorization.h"
#include "auth/identity.h"
#include "auth/state.h"
#include "auth/vault.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"

namespace kelto::auth {

struct LogoutResult {
  bool localCleared = false;
  bool remoteRevoked = false;
  std::string remoteRevocation = "not_needed";  // "not_needed", "confirmed" or "unknown"
};

json::Value logoutValue(const LogoutResult& r);

class Manager final : public UserSession {
 public:
  // `progress` receives prompts and notices (standard error in the program).
  Manager(AuthService& client, Store& store, platform::Output& progress);

  // The clock and the timer of the sign-in's polling and of the session's expiry; tests replace it.
  platform::Clock clock;

  // Signs in, or resumes an unfinished sign-in; returns the confirmed identity.
  Result<Identity> Login(const platform::Context& ctx);
  // The confirmed identity of the stored session, refreshing it when it expires within 30 s.
  Result<Identity> Status(const platform::Context& ctx);
  // Clears the local state and ends the session or authorization at the platform.
  Result<LogoutResult> Logout(const platform::Context& ctx);

  ::kelto::Status WithUser(
      const platform::Context& ctx,
      const std::function<::kelto::Status(const Identity&, const std::string& accessToken)>& fn) override;

 private:
  Result<Identity> status(const platform::Context& ctx, Transaction& tx, State& state);

  AuthService& client_;
  Store& store_;
  DeviceAuthorization device_;
};

}  // namespace kelto::auth
