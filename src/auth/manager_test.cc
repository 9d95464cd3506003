/*
 * Drives Manager through whole logins, status checks and logouts without a network, a real store
 * or real waiting. The fixture joins an in-memory store, a service that replays scripted answers
 * in order and a fake clock whose waits are recorded. A test queues answers, calls the manager,
 * then compares the error code, the endpoints called, the waits and what is left in the store. The
 * answers must be queued in the order in which the protocol asks for them. The last test checks
 * retryTime on its own.
 */
#include "auth/manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "auth/failure.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"

namespace kelto::auth {
namespace {

using namespace std::chrono_literals;

const Time kStart = *platform::parseRFC3339("2026-12-15T08:00:00Z");
// Repeated letters make each id easy to recognise inside an endpoint or a request body.
const std::string kTx(36, 't');
const std::string kDevice(43, 'd');
const std::string kDelivery(36, 'v');

// The state store of one scope, in memory.
class MemoryStore final : public Store, public Transaction {
 public:
  // The store is its own transaction and undoes nothing: a save made before the body fails stays,
  // and the tests of interrupted logins look for exactly that.
  Status WithLock(const platform::Context&, const std::function<Status(Transaction&)>& body) override {
    return body(*this);
  }
  Result<State> Load() override {
    if (broken) return std::unexpected(failure(Code::CredentialStoreInvalid));
    // An absent record loads as an empty state, not as an error, so a first login and a logout
    // with nothing stored take the normal path.
    return state.value_or(State{});
  }
  Status Save(const State& s) override {
    state = s;
    ++saves;
    return {};
  }
  Status Clear() override {
    state.reset();
    // Clearing also repairs a broken store, which lets the logout test see that the clear took
    // place.
    broken = false;
    return {};
  }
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
    cfg_.apiUrl = "https://api.test";
    cfg_.corvaneUrl = "https://corvane.test";
    cfg_.appId = "app";
  }
  const std::string& platform() const override { return platform_; }
  const std::string& os() const override { return os_; }
  const config::Public& config() const override { return cfg_; }
  Remote<json::Value> post(const platform::Context&, std::string_view endpoint, const json::Value& body,
                           std::optional<Time>) override {
    calls.push_back({std::string(endpoint), json::write(body)});
    // A request beyond the script gets a failure with status 0, so an unexpected extra call shows
    // up as an error code and not as a read from an empty queue.
    if (answers.empty()) return std::unexpected(RemoteFailure{failure(Code::ServiceUnavailable), 0, {}});
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  // Takes nothing from the script. It records the token it was given, so a test can tell whether
  // the identity was confirmed with the old or the new session; the state must hold both a session
  // and an account.
  Result<Identity> identity(const platform::Context&, const State& state) override {
    ++identityChecks;
    if (identityFailure) return std::unexpected(*identityFailure);
    lastToken = std::string(state.session->accessToken.view());
    return Identity{state.account->appId,      kStart + 1h, state.account->globalUserId,
                    state.account->identityId, "desktop",   "family"};
  }

  // The parse result is used unchecked, so the text must be valid JSON.
  void answer(const std::string& text) { answers.push_back(*json::parse(text)); }
  void status(int code, Time retryAt = {}) {
    answers.push_back(std::unexpected(RemoteFailure{{}, code, retryAt}));
  }

  std::deque<Remote<json::Value>> answers;
  std::vector<Call> calls;
  std::optional<Error> identityFailure;
  std::string lastToken;
  int identityChecks = 0;

 private:
  config::Public cfg_;
  std::string platform_ = "desktop";
  std::string os_ = "linux";
};

std::string iso(Time t) {
  return platform::formatRFC3339(t);
}

// An opening or polling answer of the given status, valid against `now`.
std::string device(const std::string& status, Time now, int interval = 5, Time expires = {}) {
  // The default expiry counts from kStart, not from `now`; a zero time therefore cannot be
  // requested as an expiry.
  if (expires == Time{}) expires = kStart + 10min;
  return R"({"status":")" + status + R"(","transactionId":")" + kTx + R"(","deviceCode":")" + kDevice +
         R"(","userCode":"ABCD-1234","verificationUri":"https://corvane.test/device",)"
         R"("verificationUriComplete":"https://corvane.test/device?code=ABCD-1234","expiresAt":")" +
         iso(expires) + R"(","intervalSeconds":)" + std::to_string(interval) + R"(,"nextPollAt":")" +
         iso(now) + R"("})";
}

// Returns two members without the enclosing braces, so that delivered() can embed them in a larger
// object while the refresh tests add the braces themselves.
std::string sessionJson(Time now, const std::string& global = "user-1", const std::string& app = "app") {
  return R"("session":{"accessToken":"access-2","refreshToken":"refresh-2","expiresAt":")" + iso(now + 1h) +
         R"(","refreshExpiresAt":")" + iso(now + 24h) + R"("},"account":{"appId":")" + app +
         R"(","identityId":"id-1","globalUserId":")" + global + R"("})";
}

std::string delivered(Time now, const std::string& app = "app") {
  return R"({"status":"delivered","appId":")" + app + R"(","platform":"desktop","deliveryId":")" + kDelivery +
         R"(",)" + sessionJson(now, "user-1", app) + "}";
}

const std::string kConsumed = R"({"status":"consumed","acknowledged":true})";

// The refresh token outlives the access token by 24 h, so a test that moves the expiry near kStart
// reaches the refresh request and not the branch for an expired refresh token.
State signedIn(Time expiresAt) {
  State s;
  s.session = Session{"access-1", "refresh-1", expiresAt, expiresAt + 24h};
  s.account = Account{"app", "id-1", "user-1"};
  return s;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The service, the store and the progress output are declared before the manager that refers to
  // them. The fake clock is declared after it, so it can be attached only in the body, once it has
  // been constructed.
  ManagerTest() : manager(service, store, progress) {
    clock.at = kStart;
    manager.clock = clock.clock();
  }

  // The lengths of the waits so far, in seconds.
  std::vector<std::chrono::seconds::rep> waits() const {
    std::vector<std::chrono::seconds::rep> out;
    for (const auto w : clock.waits)
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    return out;
  }

  std::vector<std::string> endpoints() const {
    std::vector<std::string> out;
    for (const auto& c : service.calls) out.push_back(c.endpoint);
    return out;
  }

  ScriptedService service;
  MemoryStore store;
  test::Capture progress;
  Manager manager;
  platform::Context ctx;
  test::FakeClock clock;
};

// The opening answer is followed by a wait before the first poll: 5 s, pending, 5 s, delivered,
// acknowledged. That gives two waits for two polls, and the identity is then confirmed with the
// delivered token.
TEST_F(ManagerTest, LoginOpensPollsStoresAndAcknowledges) {
  service.answer(device("pending", kStart));
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  auto id = manager.Login(ctx);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->identityId, "id-1");
  EXPECT_EQ(endpoints(),
            (std::vector<std::string>{"device-authorizations", "device-authorizations/" + kTx + "/poll",
                                      "device-authorizations/" + kTx + "/poll",
                                      "device-authorizations/" + kTx + "/acknowledge"}));
  const std::string& create = service.calls[0].body;
  EXPECT_TRUE(create.starts_with(R"({"appId":"app","claimChallenge":")")) << create;
  EXPECT_NE(
      create.find(R"x("deviceName":"kelto-cli (linux)","operatingSystem":"linux","platform":"desktop"})x"),
      std::string::npos)
      << create;
  EXPECT_NE(service.calls[3].body.find(R"("deliveryId":")" + kDelivery), std::string::npos);
  EXPECT_EQ(
      progress.text,
      "请在浏览器打开 https://corvane.test/device?code=ABCD-1234\n授权码：ABCD-1234\n等待 Corvane 授权…\n");
  ASSERT_TRUE(store.state);
  EXPECT_FALSE(store.state->pending);
  EXPECT_EQ(store.state->session->accessToken, "access-2");
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{5, 5}));
  EXPECT_EQ(service.lastToken, "access-2");
}

// The session has an hour left, so neither an authorization nor a refresh is requested.
TEST_F(ManagerTest, SignedInLoginOpensNothing) {
  store.state = signedIn(kStart + 1h);
  ASSERT_TRUE(manager.Login(ctx));
  EXPECT_TRUE(service.calls.empty());
}

// The stored delivery id marks a session that was saved but not acknowledged, so a single request
// finishes the login.
TEST_F(ManagerTest, ResumeWithDeliveredSessionOnlyAcknowledges) {
  State s = signedIn(kStart + 1h);
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), kTx, kDevice, kDelivery};
  store.state = s;
  service.answer(kConsumed);
  ASSERT_TRUE(manager.Login(ctx));
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/" + kTx + "/acknowledge"}));
  EXPECT_FALSE(store.state->pending);
}

// With no transaction id stored, the login asks to recover first. The 401 makes it create the
// authorization instead, and it reuses the stored client transaction id rather than making a new
// one.
TEST_F(ManagerTest, ResumeRecoversTheSameAuthorization) {
  State s;
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), "", "", ""};
  store.state = s;
  service.status(401);  // recover: the platform never took the creation
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  ASSERT_TRUE(manager.Login(ctx));
  EXPECT_EQ(endpoints()[0], "device-authorizations/recover");
  EXPECT_EQ(endpoints()[1], "device-authorizations");
  EXPECT_NE(service.calls[1].body.find(std::string(R"("clientTransactionId":")") + std::string(36, 'c')),
            std::string::npos);
}

// Covers intervals of 0 and 61 s, a lifetime of 16 min, a status that cannot open an authorization
// and an answer with most members absent. Each is refused before the user sees a prompt, while the
// pending record written before the request survives.
TEST_F(ManagerTest, CreationAnswersThatBreakTheRules) {
  const std::vector<std::string> bad = {
      device("pending", kStart, 0),
      device("pending", kStart, 61),
      device("pending", kStart, 5, kStart + 16min),
      device("denied", kStart),
      R"({"status":"pending","transactionId":"short"})",
  };
  for (const auto& answer : bad) {
    store.state.reset();
    service.answers.clear();
    service.answer(answer);
    auto r = manager.Login(ctx);
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().code, "UPSTREAM_INVALID") << answer;
    ASSERT_TRUE(store.state && store.state->pending) << answer;
    EXPECT_TRUE(store.state->pending->transactionId.empty());  // nothing of the answer was stored
  }
  EXPECT_EQ(progress.text, "");
}

TEST_F(ManagerTest, CompleteAddressMustCarryOnlyTheCode) {
  for (const std::string complete :
       {"https://corvane.test/device?code=ABCD-1234&x=1", "https://other.test/device?code=ABCD-1234",
        "https://corvane.test/device"}) {
    store.state.reset();
    std::string answer = device("pending", kStart);
    // The complete address is 42 characters long. The search text includes the code, so it skips
    // the plain verification address, which stands earlier in the answer.
    answer.replace(answer.find("https://corvane.test/device?code=ABCD-1234"), 42, complete);
    service.answers.clear();
    service.answer(answer);
    EXPECT_EQ(manager.Login(ctx).error().code, "UPSTREAM_INVALID") << complete;
  }
}

// The 403 clears the record, so the second login starts from an empty store and opens a new
// authorization. The 409 is reported as a bad answer but leaves the pending record.
TEST_F(ManagerTest, CreationRefusedClearsOnlyForFinalStatuses) {
  service.status(403);
  EXPECT_EQ(manager.Login(ctx).error().code, "AUTH_NOT_CONFIGURED");
  EXPECT_FALSE(store.state);
  service.status(409);
  EXPECT_EQ(manager.Login(ctx).error().code, "UPSTREAM_INVALID");
  ASSERT_TRUE(store.state && store.state->pending);  // kept for a later resume
}

// Failures back off by 5, 10 and 20 s, and the fourth one ends the login. The polls fall at 1, 6
// and 16 s; the rate limit at 16 s asks for 120 s, hence the wait of 104 s. The failure after it
// is still counted as the third, so the limit neither uses up a retry nor resets the count.
TEST_F(ManagerTest, TransientPollFailuresAreRetriedThreeTimes) {
  service.answer(device("pending", kStart, 1));
  service.status(503);
  service.status(503);
  service.status(429, kStart + 2min);  // a rate limit is never counted as a retry
  service.status(503);
  service.status(502);
  auto r = manager.Login(ctx);
  EXPECT_EQ(r.error().code, "SERVICE_UNAVAILABLE");
  EXPECT_NE(progress.text.find("（重试 1/3）"), std::string::npos);
  EXPECT_NE(progress.text.find("（重试 3/3）"), std::string::npos);
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{1, 5, 10, 104, 20}));
  ASSERT_TRUE(store.state && store.state->pending);
}

// The slow_down answer raises the interval from 5 to 10 s, and the later 2 s does not lower it.
TEST_F(ManagerTest, IntervalNeverShrinks) {
  service.answer(device("pending", kStart, 5));
  service.answer(device("slow_down", kStart, 10));
  service.answer(device("pending", kStart, 2));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  ASSERT_TRUE(manager.Login(ctx));
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{5, 10, 10}));
}

// The application is checked before the session is stored, so the pending record remains without
// one.
TEST_F(ManagerTest, DeliveryForAnotherApplicationIsRefused) {
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart, "other"));
  EXPECT_EQ(manager.Login(ctx).error().code, "AUTH_ACCOUNT_MISMATCH");
  ASSERT_TRUE(store.state && store.state->pending);
  EXPECT_FALSE(store.state->session);
}

// The session is saved together with its delivery id before the acknowledgement is sent. After the
// 503 both remain, so Status answers AUTH_PENDING until another login completes the delivery.
TEST_F(ManagerTest, FailedAcknowledgementKeepsTheSession) {
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.status(503);
  auto r = manager.Login(ctx);
  EXPECT_EQ(r.error().code, "AUTH_ACK_PENDING");
  EXPECT_TRUE(r.error().retryable);
  ASSERT_TRUE(store.state && store.state->session && store.state->pending);
  EXPECT_EQ(store.state->pending->deliveryId, kDelivery);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_PENDING");
}

// The first poll comes at 60 s and is still pending. The next would come at 120 s, past the expiry
// at 90 s, so the login ends as expired and the record is cleared.
TEST_F(ManagerTest, AuthorizationExpiresWhileWaiting) {
  service.answer(device("pending", kStart, 60, kStart + 90s));
  service.answer(device("pending", kStart, 60, kStart + 90s));
  EXPECT_EQ(manager.Login(ctx).error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
}

TEST_F(ManagerTest, CancelledWaitKeepsThePendingRecord) {
  service.answer(device("pending", kStart));
  // The scripted service ignores the context, so the opening still succeeds and its transaction id
  // is stored before the cancellation takes effect.
  ctx.cancel();
  auto r = manager.Login(ctx);
  // Placed ahead of the ASSERT, which could leave the test early and skip the reset.
  platform::resetInterrupt();
  EXPECT_EQ(r.error().code, "AUTH_CANCELLED");
  ASSERT_TRUE(store.state && store.state->pending);
  EXPECT_EQ(store.state->pending->transactionId, kTx);
}

// Pins the edge of the refresh window: 31 s left sends nothing, exactly 30 s sends the old refresh
// token. The function passed to WithUser must then receive the new access token.
TEST_F(ManagerTest, StatusRefreshesWithinThirtySeconds) {
  store.state = signedIn(kStart + 31s);
  ASSERT_TRUE(manager.Status(ctx));
  EXPECT_TRUE(service.calls.empty());

  store.state = signedIn(kStart + 30s);
  service.answer("{" + sessionJson(kStart) + "}");
  std::string token;
  auto done = manager.WithUser(ctx, [&](const Identity&, const std::string& t) -> Status {
    token = t;
    return {};
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(token, "access-2");
  EXPECT_EQ(service.calls.at(0).endpoint, "native/auth/refresh");
  EXPECT_EQ(service.calls.at(0).body, R"({"appId":"app","platform":"desktop","refreshToken":"refresh-1"})");
  EXPECT_EQ(store.state->session->accessToken, "access-2");
}

TEST_F(ManagerTest, StatusOutcomes) {
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_REQUIRED");

  // The refreshed session names user-2 while the stored account is user-1, so the answer is
  // refused and access-1 stays.
  store.state = signedIn(kStart + 10s);
  service.answer("{" + sessionJson(kStart, "user-2") + "}");
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(store.state->session->accessToken, "access-1");

  State wrongApp = signedIn(kStart + 1h);
  wrongApp.account->appId = "other";
  store.state = wrongApp;
  EXPECT_EQ(manager.Status(ctx).error().code, "CREDENTIAL_STORE_INVALID");

  // With an hour left there is no refresh, so the expiry comes from the identity check. It clears
  // the store, and the next call therefore asks for a login.
  store.state = signedIn(kStart + 1h);
  service.identityFailure = failure(Code::AuthExpired);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_REQUIRED");

  // identityFailure is still set, but the refused refresh returns before the identity check is
  // reached.
  store.state = signedIn(kStart + 10s);
  service.status(401);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
}

TEST_F(ManagerTest, Logout) {
  auto r = manager.Logout(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(logoutValue(*r)),
            R"({"localCleared":true,"remoteRevoked":false,"remoteRevocation":"not_needed"})");

  store.state = signedIn(kStart + 1h);
  service.answer(R"({"revoked":true})");
  r = manager.Logout(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(logoutValue(*r)),
            R"({"localCleared":true,"remoteRevoked":true,"remoteRevocation":"confirmed"})");

  // A 401 does not count as proof of revocation, yet the local record is gone.
  store.state = signedIn(kStart + 1h);
  service.status(401);
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_FALSE(store.state);

  store.broken = true;
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_FALSE(store.broken);
}

// Without a transaction id the logout asks to recover, and an expired authorization needs no
// cancelling, so the end is confirmed after one request. With the id and the device code it
// cancels directly; a consumed answer does not confirm the cancellation.
TEST_F(ManagerTest, LogoutOfAnUnfinishedLogin) {
  State s;
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), "", "", ""};
  store.state = s;
  service.answer(R"({"status":"expired"})");
  auto r = manager.Logout(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remoteRevocation, "confirmed");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/recover"}));

  s.pending->transactionId = kTx;
  s.pending->deviceCode = platform::Secret(kDevice);
  store.state = s;
  service.calls.clear();
  service.answer(R"({"status":"consumed"})");
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/" + kTx + "/cancel"}));
}

// For a 429, a missing header, zero seconds, 7200 seconds and a date in the past all give 60 s,
// while a date two minutes ahead gives 120 s. A 503 follows its header but has no fallback, so
// without one the result is the zero time.
TEST(RetryTime, FromStatusAndHeader) {
  struct Case {
    int status;
    std::optional<std::string_view> header;
    std::chrono::seconds after;  // 0 means the zero time
  };
  const std::vector<Case> cases = {
      {429, std::nullopt, 60s},
      {429, "5", 5s},
      {429, "0", 60s},
      {429, "7200", 60s},
      {429, "Sun, 06 Nov 1994 08:49:37 GMT", 60s},
      {503, "5", 5s},
      {503, std::nullopt, 0s},
      {429, "Tue, 15 Dec 2026 08:02:00 GMT", 120s},
  };
  for (const auto& c : cases) {
    Time t = retryTime(c.status, c.header, kStart);
    EXPECT_EQ(t, c.after == 0s ? Time{} : kStart + c.after) << c.status << " " << c.header.value_or("-");
  }
}

}  // namespace
}  // namespace kelto::auth
