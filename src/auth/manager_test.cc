/*
 * Exercises the session manager from login to logout, with the platform, the store and the clock
 * replaced by fakes. Scripted answers are used up in order, and the checks look at the returned
 * error or result, the posts made and the state left in the store. Tests with several steps share
 * one manager and store, so a later step may depend on what an earlier one stored or cleared. The
 * last test checks the retry-time rule on its own, without a manager.
 */
#include "auth/manager.h"

#include <gtest/gtest.h>

#include "auth/failure.h"
#include "auth/fakes.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"

namespace kelto::auth {
namespace {

using namespace std::chrono_literals;

using namespace fakes;

class ManagerTest : public ::testing::Test {
 protected:
  // The manager is built with its own clock, and the fake is declared after it, so the fake can be
  // installed only in the body, when all members exist.
  ManagerTest() : manager(service, store, progress) {
    clock.at = kStart;
    manager.clock = clock.clock();
  }

  // The lengths of the waits so far, in seconds.
  std::vector<std::chrono::seconds::rep> waits() const { return waitSeconds(clock); }
  std::vector<std::string> endpoints() const { return service.endpoints(); }

  ScriptedService service;
  MemoryStore store;
  test::Capture progress;
  Manager manager;
  platform::Context ctx;
  test::FakeClock clock;
};

TEST_F(ManagerTest, LoginOpensPollsStoresAndAcknowledges) {
  service.answer(device("pending", kStart));
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  auto id = manager.Login(ctx);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->identityId, "id-1");
  // One post opens the authorization; the first poll is still pending, the second delivers, and
  // the acknowledgement comes last.
  EXPECT_EQ(endpoints(),
            (std::vector<std::string>{"device-authorizations", "device-authorizations/" + kTx + "/poll",
                                      "device-authorizations/" + kTx + "/poll",
                                      "device-authorizations/" + kTx + "/acknowledge"}));
  const std::string& create = service.calls[0].body;
  // The challenge that follows is not predictable, so the start and the end of the body are
  // matched separately.
  EXPECT_TRUE(create.starts_with(R"({"appId":"app","claimChallenge":")")) << create;
  // The `x` delimiter is needed because the text itself contains `)"` after `linux`, which would
  // end a plain raw string.
  EXPECT_NE(
      create.find(R"x("deviceName":"kelto-cli (linux)","operatingSystem":"linux","platform":"desktop"})x"),
      std::string::npos)
      << create;
  EXPECT_NE(service.calls[3].body.find(R"("deliveryId":")" + kDelivery), std::string::npos);
  // The prompt appears once, though two answers were pending.
  EXPECT_EQ(
      progress.text,
      "请在浏览器打开 https://corvane.test/device?code=ABCD-1234\n授权码：ABCD-1234\n等待 Corvane 授权…\n");
  ASSERT_TRUE(store.state);
  EXPECT_FALSE(store.state->pending);
  EXPECT_EQ(store.state->session->accessToken, "access-2");
  // One 5 s interval before each of the two polls, and none before the acknowledgement.
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{5, 5}));
  EXPECT_EQ(service.lastToken, "access-2");
}

TEST_F(ManagerTest, SignedInLoginOpensNothing) {
  store.state = signedIn(kStart + 1h);
  ASSERT_TRUE(manager.Login(ctx));
  // The stored session is confirmed through `identity`, which is not a post, so an empty list
  // proves that nothing was opened or refreshed.
  EXPECT_TRUE(service.calls.empty());
}

TEST_F(ManagerTest, FailedAcknowledgementKeepsTheSession) {
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.status(503);
  auto r = manager.Login(ctx);
  EXPECT_EQ(r.error().code, "AUTH_ACK_PENDING");
  EXPECT_TRUE(r.error().retryable);
  // Saving comes before acknowledging, so a failed acknowledgement loses nothing; the pending
  // record stays to let a login repeat it.
  ASSERT_TRUE(store.state && store.state->session && store.state->pending);
  EXPECT_EQ(store.state->pending->deliveryId, kDelivery);
  // An unfinished record outranks the stored session, even one with an hour left.
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_PENDING");
}

TEST_F(ManagerTest, StatusRefreshesWithinThirtySeconds) {
  // Pins the boundary: 31 s left is used as it is, exactly 30 s left is refreshed.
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
  // The work receives the refreshed token, not the `access-1` that was stored when the call began.
  EXPECT_EQ(token, "access-2");
  EXPECT_EQ(service.calls.at(0).endpoint, "native/auth/refresh");
  EXPECT_EQ(service.calls.at(0).body, R"({"appId":"app","platform":"desktop","refreshToken":"refresh-1"})");
  EXPECT_EQ(store.state->session->accessToken, "access-2");
}

TEST_F(ManagerTest, StatusOutcomes) {
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_REQUIRED");

  store.state = signedIn(kStart + 10s);
  // The stored account is `user-1`, so a refresh for `user-2` is refused and the old session stays
  // untouched.
  service.answer("{" + sessionJson(kStart, "user-2") + "}");
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(store.state->session->accessToken, "access-1");

  State wrongApp = signedIn(kStart + 1h);
  // A stored account of another application is reported as an invalid store, not as a mismatch.
  wrongApp.account->appId = "other";
  store.state = wrongApp;
  EXPECT_EQ(manager.Status(ctx).error().code, "CREDENTIAL_STORE_INVALID");

  store.state = signedIn(kStart + 1h);
  service.identityFailure = failure(Code::AuthExpired);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
  // The expired session was cleared by the call before, so the same question now gets "sign in
  // first".
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_REQUIRED");

  store.state = signedIn(kStart + 10s);
  // A refresh answered with 401 ends the session too, and the local state is cleared.
  service.status(401);
  EXPECT_EQ(manager.Status(ctx).error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
}

TEST_F(ManagerTest, Logout) {
  // Logging out with nothing stored succeeds, and there is nothing to revoke.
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

  store.state = signedIn(kStart + 1h);
  // The platform did not confirm, so logout reports an error, but the local state is cleared all
  // the same.
  service.status(401);
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_FALSE(store.state);

  // The session cannot be read, so its revocation cannot be confirmed; clearing still has to
  // happen.
  store.broken = true;
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_FALSE(store.broken);
}

TEST_F(ManagerTest, LogoutOfAnUnfinishedLogin) {
  State s;
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), "", "", ""};
  store.state = s;
  // Without a transaction id, logout asks for recovery first. `expired` means nothing is left to
  // cancel, so it counts as confirmed with no further post.
  service.answer(R"({"status":"expired"})");
  auto r = manager.Logout(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->remoteRevocation, "confirmed");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/recover"}));

  s.pending->transactionId = kTx;
  s.pending->deviceCode = platform::Secret(kDevice);
  store.state = s;
  // Drops the first logout's post, so the list below holds only the second's.
  service.calls.clear();
  // With a transaction id, logout cancels directly. `consumed` does not confirm a cancellation, so
  // the remote end stays unknown.
  service.answer(R"({"status":"consumed"})");
  EXPECT_EQ(manager.Logout(ctx).error().code, "AUTH_REMOTE_REVOKE_UNKNOWN");
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/" + kTx + "/cancel"}));
}

TEST(RetryTime, FromStatusAndHeader) {
  struct Case {
    int status;
    std::optional<std::string_view> header;
    std::chrono::seconds after;  // 0 means the zero time
  };
  // A 429 without a usable header waits 60 s; 0, 7200 and a past date all count as unusable. The
  // 60 is a fallback, not a cap, since the date two minutes after `kStart` gives 120. A 503 waits
  // only when its header says so.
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
