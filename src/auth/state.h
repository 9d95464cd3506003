// The signed-in state kept in the credential store, and the generated values of a sign-in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/error.h"
#include "json/binding.h"
#include "json/document.h"
#include "platform/secret.h"

namespace kelto::auth {

using Time = std::chrono::system_clock::time_point;

// A device authorization that was started and not yet completed.
struct Pending {
  std::string clientTransactionId;  // our own version-4 UUID
  platform::Secret claimProof;      // its digest was sent as the claim challenge
  std::string transactionId;        // the platform's id, once known
  platform::Secret deviceCode;      // once known
  std::string deliveryId;           // a delivered session not yet acknowledged
};

struct Session {
  platform::Secret accessToken;
  platform::Secret refreshToken;
  Time expiresAt{};
  Time refreshExpiresAt{};
};

struct Account {
  std::string appId;
  std::string identityId;
  std::string globalUserId;
};

struct State {
  int version = 1;
  std::optional<Pending> pending;
  std::optional<Session> session;
  std::optional<Account> account;
};

// Compact JSON in member order: version, pending, session, account (absent parts left out).
std::string encodeState(const State& s);
// Strict reading: unknown members refused, names matched without regard to case, only white space
// after the object. A missing or null member keeps its zero value (a missing version reads as 0). Form
// checks of the vault come on top of this.
std::optional<State> decodeState(std::string_view text);

// Records as they travel in Corvane answers (lenient reading) and in stored state.
std::optional<Session> readSession(const json::Value& v, json::Mode mode);
std::optional<Account> readAccount(const json::Value& v, json::Mode mode);
// A time member as an instant (contracts::readTimestamp): missing or null is Time{}; nullopt when it is
// not an RFC 3339 string.
std::optional<Time> readTime(const json::Value* v);

// The form and consistency of a session: both parts present, the account of `appId` with valid ids,
// valid tokens, expiring after `at`, and a refresh token that outlives the access token.
bool validSession(const std::optional<Session>& s, const std::optional<Account>& a, std::string_view appId,
                  Time at);
bool sameAccount(const std::optional<Account>& a, const std::optional<Account>& b);

// Generated values; nullopt when the random source fails.
// A random version-4 UUID in lower-case hex, 36 characters.
std::optional<std::string> uuid();
// 32 random bytes as unpadded URL-safe Base64, 43 characters.
std::optional<std::string> randomProof();
// SHA-256 of the proof's text as unpadded URL-safe Base64, 43 characters.
std::string challenge(std::string_view proof);

// Text rules shared by the sign-in code.
// 1–200 bytes of A–Z a–z 0–9 - . _, and neither "." nor "..".
bool identifier(std::string_view s);
// 1–16384 bytes of printable ASCII from '!' to '~'.
bool token(std::string_view s);

}  // namespace kelto::auth
