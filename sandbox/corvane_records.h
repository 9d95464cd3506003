// The sign-in records of the sandbox's Corvane platform: device authorizations, the sessions they
// deliver, and the settings tests change. One sandbox user signs in to one application.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer.h"

namespace kelto::sandbox {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

// The application kelto is configured with against the sandbox (KELTO_APP_ID) and its platform.
inline constexpr std::string_view kAppId = "kelto-sandbox";
inline constexpr std::string_view kPlatform = "desktop";
// The one user every approval signs in.
inline constexpr std::string_view kIdentityId = "sandbox-identity-1";
inline constexpr std::string_view kGlobalUserId = "sandbox-user-1";

// kelto refuses an authorization that lives 15 minutes or longer, and a poll interval beyond 60 s.
inline constexpr int kMaxLifetimeSeconds = 899;
inline constexpr int kMaxIntervalSeconds = 60;

// Apply to authorizations and sessions created after they are set.
struct AuthSettings {
  bool autoApprove = false;  // authorizations are approved as they are created
  int intervalSeconds = 5;
  int lifetimeSeconds = 600;
  std::int64_t accessTtlSeconds = 3600;
  std::int64_t refreshTtlSeconds = 30 * 24 * 3600;
};

// What a poll, acknowledge or cancel request proves: the secret whose digest opened the authorization,
// and the device code the platform handed out.
struct Proof {
  std::string_view claimProof;
  std::string_view deviceCode;
};

// Not thread-safe: the shared state guards it. The request forms are checked by the routes; these
// methods decide by the records alone. Answers carry no secret beyond what the request proved a right to.
class Accounts {
 public:
  Accounts(AuthSettings defaults, Clock clock);

  // Opens an authorization, or answers the open one of the same client transaction and challenge
  // (another challenge: 409).
  Answer create(std::string_view clientTransactionId, std::string_view claimChallenge,
                std::string_view verificationUri);
  // The authorization of the client transaction, when the proof's digest is its challenge; else 401.
  Answer recover(std::string_view clientTransactionId, std::string_view claimProof);
  // 401 for an unknown transaction, a wrong proof or device code.
  Answer poll(std::string_view transactionId, Proof proof);
  Answer acknowledge(std::string_view transactionId, Proof proof, std::string_view deliveryId);
  Answer cancel(std::string_view transactionId, Proof proof);

  // {"session","account"} with new tokens for a live refresh token (the old ones stop working); else 401.
  Answer refresh(std::string_view refreshToken);
  // {"revoked":true} and the session ends; 401 for a refresh token that is not live.
  Answer revoke(std::string_view refreshToken);
  // {"data":Identity} for a live access token; else 401 AUTH_EXPIRED.
  Answer me(std::string_view accessToken) const;
  // The user a live access token acts for (its globalUserId); nullopt for any other token.
  std::optional<std::string> userOf(std::string_view accessToken) const;
  // True for any access or refresh token handed out here, live or not.
  bool isUserToken(std::string_view token) const;

  // Approves or denies the pending authorization with this user code, or the most recently created
  // pending one; false when there is none.
  bool decide(std::optional<std::string_view> userCode, bool approve);

  const AuthSettings& settings() const { return settings_; }
  void setSettings(const AuthSettings& settings) { settings_ = settings; }

  // Forgets every authorization and session and restores the starting settings.
  void reset();

  // Every credential of a sign-in seen since the last reset, for tests that look for them where they
  // must not be: device codes, claim proofs that passed, access and refresh tokens.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  enum class Stage { Pending, Approved, Delivered, Denied, Canceled, Consumed };

  struct Session {
    std::string accessToken;
    std::string refreshToken;
    Time expiresAt;
    Time refreshExpiresAt;
    std::string familyId;  // the same for every session that descends from one login
  };

  struct Authorization {
    std::uint64_t serial = 0;  // creation order
    std::string clientTransactionId;
    std::string challenge;
    std::string transactionId;
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    Time expiresAt;
    Time nextPollAt;
    std::optional<Time> lastPoll;
    int intervalSeconds = 0;
    Stage stage = Stage::Pending;
    std::string deliveryId;  // with the session below, once delivered
    Session session;
  };

  Time now() const;
  bool open(const Authorization& a, Time now) const;
  std::string_view status(const Authorization& a, Time now) const;
  Answer reply(const Authorization& a, Time now, bool withDeviceCode,
               std::optional<std::string_view> status = std::nullopt, bool acknowledged = false) const;
  Authorization* proven(std::string_view transactionId, Proof proof);
  // New tokens from the current settings; nullopt when the random source fails.
  std::optional<Session> newSession(Time now, std::string familyId);
  std::vector<Session>::iterator liveRefresh(std::string_view refreshToken, Time now);

  AuthSettings defaults_;
  AuthSettings settings_;
  Clock clock_;
  std::uint64_t serial_ = 0;
  std::vector<Authorization> authorizations_;
  std::vector<Session> sessions_;  // acknowledged and not revoked
  std::vector<std::string> secrets_;
};

}  // namespace kelto::sandbox
