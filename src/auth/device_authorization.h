// The device-authorization protocol with Corvane: open an authorization (or recover the one an
// interrupted login left), show its address and code, poll until the user decides, store the delivered
// session and acknowledge its delivery; and, at logout, cancel one that never finished. Every step runs
// inside the caller's credential transaction.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/client.h"
#include "auth/state.h"
#include "auth/vault.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"

namespace kelto::auth {

// The answer of every device-authorization endpoint.
struct DeviceResponse {
  std::string status;
  std::string appId;
  std::string platform;
  std::string transactionId;
  platform::Secret deviceCode;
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

// The URL has a host, no user information, no fragment and is not opaque.
bool configURL(std::string_view text);

class DeviceAuthorization {
 public:
  // `client`, `progress` (prompts and notices) and `clock` must outlive it.
  DeviceAuthorization(AuthService& client, platform::Output& progress, const platform::Clock& clock);

  // Signs in from `state`: opens an authorization when there is no pending one, else resumes it
  // (acknowledging a delivery that was stored but not acknowledged). On success `state`, as stored,
  // holds the delivered session and no pending record; on failure it holds what was stored last.
  Status Run(const platform::Context& ctx, Transaction& tx, State& state);

  // Ends the unfinished authorization of `pending` at Corvane; false when that is not confirmed.
  bool Cancel(const platform::Context& ctx, Pending pending);

 private:
  Result<DeviceResponse> open(const platform::Context& ctx, Transaction& tx, State& state);
  Result<DeviceResponse> resume(const platform::Context& ctx, Transaction& tx, State& state);
  Status accept(Transaction& tx, State& state, const DeviceResponse& r);
  Status poll(const platform::Context& ctx, Transaction& tx, State& state, DeviceResponse r);
  Status acknowledge(const platform::Context& ctx, Transaction& tx, State& state);
  Status terminal(std::string_view status, Transaction& tx);
  bool timing(const DeviceResponse& r) const;
  json::Value createBody(const Pending& p) const;
  json::Value recoverBody(const Pending& p) const;
  json::Value proofBody(const Pending& p,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> more = {}) const;
  Remote<DeviceResponse> post(const platform::Context& ctx, const std::string& endpoint,
                              const json::Value& body, std::optional<Time> deadline = std::nullopt);

  AuthService& client_;
  platform::Output& progress_;
  const platform::Clock& clock_;
};

}  // namespace kelto::auth
