// The client of the QIV file service: the short-lived file-service grant obtained from the Corvane
// platform for the signed-in user, the trusted origin it may be used at, control requests with the
// grant, and byte transfers to presigned targets that carry no credential at all.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/identity.h"
#include "config/config.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/secret.h"
#include "qiv/transport.h"

namespace kelto::qiv {

// The pause a throttling answer asks for: "Retry-After" as a positive count of seconds within the
// signed 32-bit range, or an HTTP date after `now`; 0 for anything else (absent, zero, negative, too
// large, unreadable, past).
std::chrono::seconds retryDelay(std::optional<std::string_view> value, platform::Time now);

// A file-service grant: the bearer token, the origin it is good for, and when it ends.
struct Grant {
  platform::Secret accessToken;
  std::string baseURL;
  platform::Time expiresAt{};
};

// Reads the platform's answer to a grant request made for `id` at `now`: a "Bearer" token of printable
// ASCII whose claims name the application, a user owner and the user, and whose "exp" is the answer's
// expiry; a lifetime of 1 to 1800 s ending more than 5 s after `now`; and exactly `origin` as the base
// URL. QIV_INVALID_RESPONSE (malformed), QIV_SOURCE_INVALID (another origin), AUTH_ACCOUNT_MISMATCH
// (claims that do not name the user).
Result<Grant> readGrant(std::string_view body, const auth::Identity& id, std::string_view origin,
                        platform::Time now);

// One client per command, used from the program's one thread: the binding and the cached grant need no
// lock of their own.
class Client final : public UploadTransport {
 public:
  // A client for one command. `origin` is the built-in trusted file-service origin; the grant is
  // refused unless the platform names exactly it. QIV_NOT_CONFIGURED when corvaneUrl or origin fails
  // the base-URL rule, appId is empty, or `user` is null. `user` must outlive the client; `lookup`
  // gives proxy and certificate variables; `clock` is the time seam (tests move it). `loopOf`, when
  // given, is the HTTP client (of the session's identity checks) whose event loop this client's
  // requests share, so that part transfers in flight keep moving while the control requests and the
  // identity checks between them wait for their answers.
  static Result<std::unique_ptr<Client>> New(const config::Public& config, std::string_view origin,
                                             auth::UserSession* user, platform::Lookup lookup,
                                             platform::Clock clock = platform::systemClock(),
                                             const platform::HttpClient* loopOf = nullptr);

  // Drops the cached grant. The bound identity stays.
  void Forget();

  // The identity bound at the first successful grant, after obtaining (or reusing) a grant. Errors:
  // those of WithUser unchanged (not signed in, expired login); AUTH_ACCOUNT_MISMATCH (another
  // application or user than the bound one, a bad user token, claims that do not name the user);
  // QIV_UNAVAILABLE (no answer, or an unexpected status, a redirect included), QIV_AUTH_EXPIRED (401),
  // QIV_AUTH_DENIED (403); QIV_INVALID_RESPONSE (a malformed token answer); QIV_SOURCE_INVALID (the
  // answer names another origin: the grant is never used). Any failure drops the cached grant.
  Result<auth::Identity> Identity(const platform::Context& ctx) override;

  // A control request. Nothing is sent, and QIV_INVALID_RESPONSE is returned, for a header other than
  // "If-Match" (1-1024 bytes), "If-None-Match" ("*") and "Idempotency-Key" (16-128 of A-Za-z0-9._~-),
  // or a method other than GET, POST, DELETE; QIV_SOURCE_INVALID for a path that is not a clean path
  // under "/v1/" without query or fragment. The grant's errors (Identity) come with status 0. By
  // status: 2xx success (the answer, at most 1 MiB, is read only when `decode` is given;
  // QIV_INVALID_RESPONSE when it is longer or refused); 400, 415, 422 QIV_REQUEST_REJECTED; 401
  // QIV_AUTH_EXPIRED after one retry with a fresh grant; 403 QIV_AUTH_DENIED; 404 QIV_NOT_FOUND; 409
  // QIV_CONFLICT; 412 QIV_PRECONDITION; 413 QIV_QUOTA_EXCEEDED; 429 QIV_RATE_LIMITED and 503
  // QIV_UNAVAILABLE, throttled with the "Retry-After" delay; anything else, and no answer (status 0),
  // QIV_UNAVAILABLE.
  ControlOutcome ControlWithHeaders(const platform::Context& ctx, std::string_view method,
                                    std::string_view path, const HeaderMap& headers, const json::Value* body,
                                    const Decoder& decode) override;

  Result<platform::Response> Transfer(const platform::Context& ctx, std::string_view url,
                                      std::string_view method, const HeaderMap& headers,
                                      std::optional<TransferBody> body,
                                      const TransferOptions& options) override;

  Result<int> StartTransfer(const platform::Context& ctx, std::string_view url, const HeaderMap& headers,
                            TransferBody body, const TransferOptions& options) override;
  std::optional<std::pair<int, Result<platform::Response>>> NextTransfer(
      const platform::Context& ctx) override;
  void AbandonTransfers() override;

  // The client's own retry-delay reading, on its clock.
  std::chrono::seconds retryDelay(std::optional<std::string_view> value) const;

 private:
  Client(const config::Public& config, std::string_view origin, auth::UserSession* user,
         platform::Lookup lookup, platform::Clock clock, const platform::HttpClient* loopOf);

  Result<Grant> authorized(const platform::Context& ctx);
  Status grantFor(const platform::Context& ctx, const auth::Identity& id, const std::string& userToken,
                  Grant& out);
  Result<Grant> requestGrant(const platform::Context& ctx, const auth::Identity& id,
                             const std::string& userToken);
  // A byte transfer's request after the screening of Transfer; and what its outcome means.
  Result<platform::Request> transferRequest(const platform::Context& ctx, std::string_view url,
                                            std::string_view method, const HeaderMap& headers,
                                            std::optional<TransferBody> body, const TransferOptions& options);
  static Result<platform::Response> transferOutcome(
      std::expected<platform::Response, platform::HttpError> sent);
  ControlOutcome controlOnce(const platform::Context& ctx, std::string_view method, std::string_view path,
                             const HeaderMap& headers, const json::Value* body, const Decoder& decode);

  config::Public config_;
  std::string expectedBase_;
  auth::UserSession* user_;
  platform::HttpClient corvane_;
  platform::HttpClient control_;
  platform::HttpClient bytes_;
  std::map<int, std::unique_ptr<platform::Request>> inFlight_;  // the byte transfers bytes_ runs now
  std::optional<auth::Identity> bound_;
  std::optional<Grant> grant_;
  platform::Clock clock_;
};

}  // namespace kelto::qiv
