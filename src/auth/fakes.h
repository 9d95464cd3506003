// Test doubles of the sign-in tests: a state store in memory, a Corvane platform answering from a
// script, and the answers of the device-authorization endpoints. Included by *_test.cc only.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client.h"
#include "auth/failure.h"
#include "auth/state.h"
#include "auth/vault.h"
#include "json/document.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "testing/fake_clock.h"

namespace kelto::auth::fakes {

using namespace std::chrono_literals;

// Dereferenced unchecked, so the literal must stay a valid RFC 3339 time.
inline const Time kStart = *platform::parseRFC3339("2026-12-15T08:00:00Z");
// A different letter for each id makes a swapped field visible in a failed comparison.
inline const std::string kTx(36, 't');
inline const std::string kDevice(43, 'd');
inline const std::string kDelivery(36, 'v');

// The state store of one scope, in memory.
class MemoryStore final : public Store, public Transaction {
 public:
  // Takes no lock and hands out the store itself, so writes land in `state` at once and stay there
  // even if `body` then fails.
  Status WithLock(const platform::Context&, const std::function<Status(Transaction&)>& body) override {
    return body(*this);
  }
  Result<State> Load() override {
    if (broken) return std::unexpected(failure(Code::CredentialStoreInvalid));
    return state.value_or(State{});
  }
  Status Save(const State& s) override {
    state = s;
    ++saves;
    return {};
  }
  // Also lifts `broken`, which lets a test see that an unreadable store was cleared.
  Status Clear() override {
    state.reset();
    broken = false;
    return {};
  }
  // Empty means nothing is stored. `Load` answers that with a blank `State`, so only this field
  // tells a cleared store from a saved blank one.
  std::optional<State> state;
  bool broken = false;
  int saves = 0;
};

struct Call {
  std::string endpoint;
  std::string body;
};

// Answers posts from a script, in order; records what was sent.
class ScriptedService final : public AuthService {
 public:
  ScriptedService() {
    // `app` is also the default application in the answers and the stored session below; if they
    // differ, sign-in and session checks fail with a mismatch or an invalid store.
    cfg_.apiUrl = "https://api.test";
    cfg_.corvaneUrl = "https://corvane.test";
    cfg_.appId = "app";
  }
  const std::string& platform() const override { return platform_; }
  const std::string& os() const override { return os_; }
  const config::Public& config() const override { return cfg_; }
  Remote<json::Value> post(const platform::Context&, std::string_view endpoint, const json::Value& body,
                           std::optional<Time>) override {
    // Recorded before the script is consulted, so a post without a scripted answer still shows up
    // in `calls`.
    calls.push_back({std::string(endpoint), json::write(body)});
    // An exhausted script looks like an unavailable service with HTTP status 0, not like a crash.
    if (answers.empty()) return std::unexpected(RemoteFailure{failure(Code::ServiceUnavailable), 0, {}});
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  // Not recorded in `calls`, which holds posts only. Unless `identityFailure` is set, `state` must
  // hold both a session and an account, as both are dereferenced.
  Result<Identity> identity(const platform::Context&, const State& state) override {
    ++identityChecks;
    if (identityFailure) return std::unexpected(*identityFailure);
    lastToken = std::string(state.session->accessToken.view());
    return Identity{state.account->appId,      kStart + 1h, state.account->globalUserId,
                    state.account->identityId, "desktop",   "family"};
  }

  // The endpoints posted to, in order.
  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.endpoint);
    return out;
  }

  // The text must be valid JSON, since the parse result is dereferenced unchecked.
  void answer(const std::string& text) { answers.push_back(*json::parse(text)); }
  // The error record stays blank, so the code under test has to derive its error from the HTTP
  // status. A zero `retryAt` means no retry time was given.
  void status(int code, Time retryAt = {}) {
    answers.push_back(std::unexpected(RemoteFailure{{}, code, retryAt}));
  }

  std::deque<Remote<json::Value>> answers;
  std::vector<Call> calls;
  // Stays in force for later calls until a test resets it.
  std::optional<Error> identityFailure;
  std::string lastToken;
  int identityChecks = 0;

 private:
  config::Public cfg_;
  std::string platform_ = "desktop";
  std::string os_ = "linux";
};

// The lengths of the clock's waits so far, in seconds.
inline std::vector<std::chrono::seconds::rep> waitSeconds(const test::FakeClock& clock) {
  std::vector<std::chrono::seconds::rep> out;
  // The cast truncates: a wait of 5.9 s reads as 5.
  for (const auto w : clock.waits) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
  return out;
}

inline std::string iso(Time t) {
  return platform::formatRFC3339(t);
}

// An opening or polling answer of the given status, valid against `now`.
inline std::string device(const std::string& status, Time now, int interval = 5, Time expires = {}) {
  // The zero time stands for "not given". The default counts from `kStart`, not from `now`.
  if (expires == Time{}) expires = kStart + 10min;
  return R"({"status":")" + status + R"(","transactionId":")" + kTx + R"(","deviceCode":")" + kDevice +
         R"(","userCode":"ABCD-1234","verificationUri":"https://corvane.test/device",)"
         R"("verificationUriComplete":"https://corvane.test/device?code=ABCD-1234","expiresAt":")" +
         iso(expires) + R"(","intervalSeconds":)" + std::to_string(interval) + R"(,"nextPollAt":")" +
         iso(now) + R"("})";
}

// Yields two members without the enclosing braces, so `delivered` can embed them and a refresh
// answer can wrap them itself. The tokens end in 2, those of `signedIn` in 1, which shows whether
// a session was replaced.
inline std::string sessionJson(Time now, const std::string& global = "user-1",
                               const std::string& app = "app") {
  return R"("session":{"accessToken":"access-2","refreshToken":"refresh-2","expiresAt":")" + iso(now + 1h) +
         R"(","refreshExpiresAt":")" + iso(now + 24h) + R"("},"account":{"appId":")" + app +
         R"(","identityId":"id-1","globalUserId":")" + global + R"("})";
}

// `app` goes into both the answer and its account, so the two agree with each other even when
// neither matches the service.
inline std::string delivered(Time now, const std::string& app = "app") {
  return R"({"status":"delivered","appId":")" + app + R"(","platform":"desktop","deliveryId":")" + kDelivery +
         R"(",)" + sessionJson(now, "user-1", app) + "}";
}

inline const std::string kConsumed = R"({"status":"consumed","acknowledged":true})";

inline State signedIn(Time expiresAt) {
  State s;
  // The refresh token outlives the access token by 24 hours, so a session about to expire can
  // still be refreshed.
  s.session = Session{"access-1", "refresh-1", expiresAt, expiresAt + 24h};
  s.account = Account{"app", "id-1", "user-1"};
  return s;
}

}  // namespace kelto::auth::fakes
