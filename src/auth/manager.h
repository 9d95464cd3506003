// The session manager: device-authorization login, the session check with refresh, the user binding
// every API client goes through, and logout. Everything it does with the state happens under the
// credential lock.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/client.h"
#include "auth/identity.h"
#include "auth/state.h"
#include "auth/vault.h"
#include "contracts/protocol.h"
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

// The answer of every device-authorization endpoint.
struct DeviceResponse {
  std::string status;
  std::string appId;
  std::string platform;
  std::string transactionId;
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;
  Time expiresAt{};
  std::int64_t intervalSeconds = 0;
  Time nextPollAt{};
  std::string deliveryId;
  std::optional<Session> session;
  std::optional<Account> account;
  bool acknowledged = false;
};

// Lenient reading; nullopt when a member has the wrong type.
std::optional<DeviceResponse> readDeviceResponse(const json::Value& v);

// The form and consistency of a session: both parts present, the account of `appId` with valid ids,
// valid tokens, expiring after `at`, and a refresh token that outlives the access token.
bool validSession(const std::optional<Session>& s, const std::optional<Account>& a, std::string_view appId,
                  Time at);
bool sameAccount(const std::optional<Account>& a, const std::optional<Account>& b);

// The URL has a host, no user information, no fragment and is not opaque.
bool configURL(std::string_view text);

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
  ::kelto::Status loginBody(const platform::Context& ctx, Transaction& tx, Identity& out);
  ::kelto::Status acceptCreation(Transaction& tx, State& state, const DeviceResponse& r);
  ::kelto::Status poll(const platform::Context& ctx, Transaction& tx, State& state, DeviceResponse r);
  ::kelto::Status ack(const platform::Context& ctx, Transaction& tx, State& state);
  ::kelto::Status terminal(std::string_view status, Transaction& tx);
  ::kelto::Status clearExpired(Transaction& tx);
  bool timing(const DeviceResponse& r) const;
  json::Value createBody(const Pending& p) const;
  json::Value proofBody(const Pending& p,
                        std::initializer_list<std::pair<std::string_view, std::string>> more = {}) const;
  Remote<DeviceResponse> postDevice(const platform::Context& ctx, const std::string& endpoint,
                                    const json::Value& body, std::optional<Time> deadline = std::nullopt);

  AuthService& client_;
  Store& store_;
  platform::Output& progress_;
};

}  // namespace kelto::auth
