/*
 * Drives the device-authorization protocol against a scripted platform, an in-memory store and a
 * fake clock. Tests queue the platform's answers in the order the protocol will ask for them, run
 * a sign-in, then check the error code, the endpoints, the waits or what the store holds. The
 * store tells how a failure ended: a pending record left there lets the next login resume, while
 * an empty store makes it start afresh. Loops over cases reset both store and script, because
 * leftovers would change the path of the next case.
 */
#include "auth/device_authorization.h"

#include <gtest/gtest.h>

#include "auth/fakes.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"

namespace kelto::auth {
namespace {

using namespace std::chrono_literals;
using namespace fakes;

class DeviceAuthorizationTest : public ::testing::Test {
 protected:
  DeviceAuthorizationTest() { clock.at = kStart; }

  // Signs in from the stored state, as a login does when it finds no usable session.
  Status run() {
    // The sign-in works on a local copy, so `store.state` shows only what was saved or cleared
    // through the transaction. The store is itself that transaction, and no lock is taken.
    State state = store.state.value_or(State{});
    return authorization.Run(ctx, store, state);
  }

  std::vector<std::chrono::seconds::rep> waits() const { return waitSeconds(clock); }
  std::vector<std::string> endpoints() const { return service.endpoints(); }

  ScriptedService service;
  MemoryStore store;
  test::Capture progress;
  platform::Context ctx;
  test::FakeClock clock;
  // Must stay declared before `authorization`, which takes it by reference and needs it for its
  // whole life.
  platform::Clock clockSeam = clock.clock();
  DeviceAuthorization authorization{service, progress, clockSeam};
};

TEST_F(DeviceAuthorizationTest, ResumeWithDeliveredSessionOnlyAcknowledges) {
  State s = signedIn(kStart + 1h);
  // A delivery id beside a stored session means the session was saved but its delivery not yet
  // confirmed, so resuming posts the acknowledgement without polling.
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), kTx, kDevice, kDelivery};
  store.state = s;
  service.answer(kConsumed);
  ASSERT_TRUE(run());
  EXPECT_EQ(endpoints(), (std::vector<std::string>{"device-authorizations/" + kTx + "/acknowledge"}));
  EXPECT_FALSE(store.state->pending);
}

TEST_F(DeviceAuthorizationTest, ResumeRecoversTheSameAuthorization) {
  State s;
  // Without a transaction id there is nothing to poll: the resume must first ask whether the
  // creation arrived.
  s.pending = Pending{std::string(36, 'c'), std::string(43, 'p'), "", "", ""};
  store.state = s;
  service.status(401);  // recover: the platform never took the creation
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  ASSERT_TRUE(run());
  EXPECT_EQ(endpoints()[0], "device-authorizations/recover");
  EXPECT_EQ(endpoints()[1], "device-authorizations");
  // The repeated creation carries the stored client transaction id, not a new one.
  EXPECT_NE(service.calls[1].body.find(std::string(R"("clientTransactionId":")") + std::string(36, 'c')),
            std::string::npos);
}

TEST_F(DeviceAuthorizationTest, CreationAnswersThatBreakTheRules) {
  // Intervals of 0 and 61 are refused, while 60 passes in the expiry test below; an expiry 16
  // minutes ahead is refused, while the usual 10 passes. `denied` can answer a poll but cannot
  // open an authorization.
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
    auto r = run();
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().code, "UPSTREAM_INVALID") << answer;
    ASSERT_TRUE(store.state && store.state->pending) << answer;
    EXPECT_TRUE(store.state->pending->transactionId.empty());  // nothing of the answer was stored
  }
  // The user is never shown an address or code from a refused answer.
  EXPECT_EQ(progress.text, "");
}

TEST_F(DeviceAuthorizationTest, CompleteAddressMustCarryOnlyTheCode) {
  for (const std::string complete :
       {"https://corvane.test/device?code=ABCD-1234&x=1", "https://other.test/device?code=ABCD-1234",
        "https://corvane.test/device"}) {
    store.state.reset();
    std::string answer = device("pending", kStart);
    // 42 is the length of the address being replaced; a different count would damage the JSON
    // around it.
    answer.replace(answer.find("https://corvane.test/device?code=ABCD-1234"), 42, complete);
    service.answers.clear();
    service.answer(answer);
    EXPECT_EQ(run().error().code, "UPSTREAM_INVALID") << complete;
  }
}

TEST_F(DeviceAuthorizationTest, CreationRefusedClearsOnlyForFinalStatuses) {
  service.status(403);
  EXPECT_EQ(run().error().code, "AUTH_NOT_CONFIGURED");
  EXPECT_FALSE(store.state);
  // The 403 left the store empty, so this run creates again instead of resuming.
  service.status(409);
  EXPECT_EQ(run().error().code, "UPSTREAM_INVALID");
  ASSERT_TRUE(store.state && store.state->pending);  // kept for a later resume
}

TEST_F(DeviceAuthorizationTest, TransientPollFailuresAreRetriedThreeTimes) {
  service.answer(device("pending", kStart, 1));
  service.status(503);
  service.status(503);
  service.status(429, kStart + 2min);  // a rate limit is never counted as a retry
  service.status(503);
  service.status(502);
  auto r = run();
  EXPECT_EQ(r.error().code, "SERVICE_UNAVAILABLE");
  EXPECT_NE(progress.text.find("（重试 1/3）"), std::string::npos);
  EXPECT_NE(progress.text.find("（重试 3/3）"), std::string::npos);
  // One interval of 1 s, then 5 and 10 s after the two 503s. That is 16 s in, so the limit lifting
  // at 120 s leaves 104. The third retry waits 20 s, continuing the doubling, and the 502 after it
  // ends the run.
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{1, 5, 10, 104, 20}));
  ASSERT_TRUE(store.state && store.state->pending);
}

TEST_F(DeviceAuthorizationTest, IntervalNeverShrinks) {
  service.answer(device("pending", kStart, 5));
  service.answer(device("slow_down", kStart, 10));
  service.answer(device("pending", kStart, 2));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  ASSERT_TRUE(run());
  // `slow_down` raises the interval from 5 to 10, and the later answer's 2 does not lower it.
  EXPECT_EQ(waits(), (std::vector<std::chrono::seconds::rep>{5, 10, 10}));
}

TEST_F(DeviceAuthorizationTest, DeliveryForAnotherApplicationIsRefused) {
  service.answer(device("pending", kStart));
  service.answer(delivered(kStart, "other"));
  EXPECT_EQ(run().error().code, "AUTH_ACCOUNT_MISMATCH");
  ASSERT_TRUE(store.state && store.state->pending);
  EXPECT_FALSE(store.state->session);
}

TEST_F(DeviceAuthorizationTest, AuthorizationExpiresWhileWaiting) {
  // The first wait ends at 60 s; a second would end at 120 s, past the expiry at 90 s.
  service.answer(device("pending", kStart, 60, kStart + 90s));
  service.answer(device("pending", kStart, 60, kStart + 90s));
  EXPECT_EQ(run().error().code, "AUTH_EXPIRED");
  EXPECT_FALSE(store.state);
}

TEST_F(DeviceAuthorizationTest, CancelledWaitKeepsThePendingRecord) {
  service.answer(device("pending", kStart));
  // Cancelled before the run, yet the creation is still answered and its transaction id stored;
  // the sign-in stops at the wait that follows.
  ctx.cancel();
  auto r = run();
  // Comes before the checks, because a failed ASSERT leaves the test at once and would skip it.
  platform::resetInterrupt();
  EXPECT_EQ(r.error().code, "AUTH_CANCELLED");
  ASSERT_TRUE(store.state && store.state->pending);
  EXPECT_EQ(store.state->pending->transactionId, kTx);
}

TEST_F(DeviceAuthorizationTest, TheUsersDecisionEndsThePollAndClearsTheRecord) {
  struct Case {
    std::string status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"denied", "AUTH_DENIED"}, {"expired", "AUTH_EXPIRED"}, {"canceled", "AUTH_CANCELLED"}}) {
    store.state.reset();
    service.answers.clear();
    service.answer(device("pending", kStart));
    // A status alone is enough here: the decision is read without ids or a session.
    service.answer(R"({"status":")" + c.status + R"("})");
    const Status r = run();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().code, c.code) << c.status;
    EXPECT_FALSE(store.state) << c.status << ": a decided authorization is not resumed";
  }
}

TEST_F(DeviceAuthorizationTest, TheVerificationPageIsPlainHttps) {
  // An opening answer whose verification page is `page`.
  const auto opening = [](const std::string& page) {
    // The quotes belong to the search text, so only `verificationUri` matches; the complete
    // address goes on with `?code=`.
    const std::string quoted = R"("https://corvane.test/device")";
    std::string answer = device("pending", kStart);
    return answer.replace(answer.find(quoted), quoted.size(), '"' + page + '"');
  };
  for (const std::string page : {"http://corvane.test/device", "https://corvane.test/device?x=1",
                                 "https://user@corvane.test/device", "https://corvane.test/device#top"}) {
    store.state.reset();
    service.answers.clear();
    service.answer(opening(page));
    const Status r = run();
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error().code, "UPSTREAM_INVALID") << page;
  }
  // Its scheme is read without regard to case.
  store.state.reset();
  service.answers.clear();
  // The complete address in the same answer keeps its lower-case `https`, and the pair is still
  // accepted.
  service.answer(opening("HTTPS://corvane.test/device"));
  service.answer(delivered(kStart));
  service.answer(kConsumed);
  EXPECT_TRUE(run());
}

}  // namespace
}  // namespace kelto::auth
