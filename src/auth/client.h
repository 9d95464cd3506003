// The one client of the sign-in subsystem: JSON requests to the Corvane platform (device authorization,
// refresh, revocation; no bearer token) and the identity check at the media API.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/exchange.h"
#include "auth/identity.h"
#include "auth/state.h"
#include "config/config.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::auth {

// A failed exchange: an `Error` record, or an unsuccessful HTTP status that the caller judges itself.
struct RemoteFailure {
  Error error;     // meaningful when status == 0
  int status = 0;  // the HTTP status of an unsuccessful answer
  Time retryAt{};  // earliest time to try again; Time{} when the answer gave none

  bool isHttp() const { return status != 0; }
};

template <class T>
using Remote = std::expected<T, RemoteFailure>;

// What the session manager needs from the network; the client implements it, unit tests script it.
class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual const std::string& platform() const = 0;  // "desktop"
  virtual const std::string& os() const = 0;        // the system the program is built for
  virtual const config::Public& config() const = 0;
  // POSTs `body` (an object of strings) to "/client/v1/" + endpoint at Corvane and returns the answer
  // parsed as JSON. `deadline`, when set, ends the exchange earlier than its own limit.
  virtual Remote<json::Value> post(const platform::Context& ctx, std::string_view endpoint,
                                   const json::Value& body, std::optional<Time> deadline = std::nullopt) = 0;
  // Confirms with the media API that the stored session belongs to the stored account.
  virtual Result<Identity> identity(const platform::Context& ctx, const State& state) = 0;
};

class Client final : public AuthService {
 public:
  Client(config::Public cfg, platform::Lookup lookup, platform::Clock clock);

  const std::string& platform() const override { return platform_; }
  const std::string& os() const override { return os_; }
  const config::Public& config() const override { return cfg_; }
  Remote<json::Value> post(const platform::Context& ctx, std::string_view endpoint, const json::Value& body,
                           std::optional<Time> deadline = std::nullopt) override;
  Result<Identity> identity(const platform::Context& ctx, const State& state) override;

  // The client's HTTP client, whose event loop others may share (platform::ClientProfile::loopOf).
  const platform::HttpClient& http() const { return http_; }

 private:
  config::Public cfg_;
  std::string platform_ = "desktop";
  std::string os_;
  platform::Clock clock_;
  platform::HttpClient http_;
  api::Exchange corvane_;
  api::Exchange api_;
};

// Maps an unsuccessful status to the subsystem's code; an `Error` passes through unchanged.
Error remoteError(const RemoteFailure& f);

// The retry time of an unsuccessful answer from its status and "Retry-After" header.
Time retryTime(int status, std::optional<std::string_view> retryAfter, Time now);

// {"appId": ..., "platform": ...} plus the given string members, written with sorted names.
json::Value scopeBody(const AuthService& client,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> more);

}  // namespace kelto::auth
