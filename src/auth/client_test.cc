/*
 * Runs the client against a scripted server with the clock fixed at kNow. The tests cover how the
 * identity check maps answers to codes, which address and headers each kind of request uses, and
 * how post() reports a status, an oversized body and a cancellation. One server plays both
 * services, told apart by the path prefixes /api/ and /base/.
 */
#include "auth/client.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "testing/scripted_server.h"

namespace kelto::auth {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::ScriptedServer;

const Time kNow = *platform::parseRFC3339("2026-12-15T08:00:00Z");

// `change` lands behind the last member, so it starts with a comma and repeats a name: the cases
// rely on the later of two equal names winning.
std::string identityJson(const std::string& change = "") {
  return R"({"data":{"appId":"app","expiresAt":"2026-12-15T09:00:00Z","globalUserId":"user-1",)"
         R"("identityId":"id-1","platform":"desktop","sessionFamilyId":"family")" +
         change + "}}";
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::resetInterrupt(); }

  ScriptedServer server;
  // Has to be declared after `server`, whose base() it reads. Both addresses end in a slash, and
  // the targets expected below show that it is not doubled.
  Client client{config::Public{server.base() + "/api/", server.base() + "/base/", "app", "ns"},
                [](std::string_view) { return std::string(); },
                platform::Clock{[] { return kNow; }, [](const platform::Context&, Time) { return true; }}};

  // The account matches identityJson(), so an unchanged answer passes the check.
  State signedIn() const {
    State s;
    s.session = Session{"access-1", "refresh-1", kNow + 1h, kNow + 24h};
    s.account = Account{"app", "id-1", "user-1"};
    return s;
  }

  // Returns an empty string on success, which is why the first case expects "".
  std::string identityCode(const Reply& reply) {
    server.script({reply});
    auto id = client.identity(ctx, signedIn());
    return id ? "" : id.error().code;
  }

  platform::Context ctx;
};

// The 401 case carries a valid identity to show that the status decides before the body. The
// expired case ends exactly at kNow, which tests the boundary.
TEST_F(ClientTest, IdentityAnswers) {
  struct Case {
    std::string label;
    Reply reply;
    std::string code;
  } cases[] = {
      {"the stored account", {200, identityJson()}, ""},
      {"401", {401, identityJson()}, "AUTH_EXPIRED"},
      {"403 is not a configuration problem here", {403, "{}"}, "SERVICE_UNAVAILABLE"},
      {"a non-JSON error page", {502, "<html/>", {}, "text/html"}, "SERVICE_UNAVAILABLE"},
      {"an error member", {200, R"({"error":{"code":"AUTH_EXPIRED"}})"}, "UPSTREAM_INVALID"},
      {"no data", {200, "{}"}, "UPSTREAM_INVALID"},
      {"null data", {200, R"({"data":null})"}, "UPSTREAM_INVALID"},
      {"not JSON", {200, "nope"}, "UPSTREAM_INVALID"},
      {"another identity", {200, identityJson(R"(,"identityId":"id-2")")}, "AUTH_ACCOUNT_MISMATCH"},
      {"another platform", {200, identityJson(R"(,"platform":"web")")}, "AUTH_ACCOUNT_MISMATCH"},
      {"no session family", {200, identityJson(R"(,"sessionFamilyId":"")")}, "AUTH_ACCOUNT_MISMATCH"},
      {"expired", {200, identityJson(R"(,"expiresAt":"2026-12-15T08:00:00Z")")}, "AUTH_ACCOUNT_MISMATCH"},
  };
  for (const auto& c : cases) EXPECT_EQ(identityCode(c.reply), c.code) << c.label;
}

TEST_F(ClientTest, IdentityAndCorvaneRequestsCarryTheirOwnHeaders) {
  server.script({{200, R"({"status":"pending"})"}});
  ASSERT_TRUE(client.post(ctx, "device-authorizations", json::Value::object()));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/base/client/v1/device-authorizations");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  EXPECT_FALSE(seen[0].headers.contains("X-Kelto-Protocol"));
  EXPECT_EQ(seen[0].header("User-Agent"), platform::userAgent());

  server.script({{200, identityJson()}});
  ASSERT_TRUE(client.identity(ctx, signedIn()));
  seen = server.seen();
  // One and not two: the first half's request is no longer in the record.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/me");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("X-Kelto-Protocol"), "1");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].header("User-Agent"), platform::userAgent());
}

TEST_F(ClientTest, CorvaneStatusesAreTheCallersToJudge) {
  server.script({{429, "{}", {{"Retry-After", "5"}}}});
  auto r = client.post(ctx, "native/auth/refresh", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 429);
  // Five seconds lie within the accepted range and so replace the 60 s default of a 429.
  EXPECT_EQ(r.error().retryAt, kNow + 5s);

  std::string big = R"({"status":"pending"})";
  // Trailing spaces keep the JSON valid, so only the length, one byte over the limit of 65536, can
  // cause the refusal.
  big.resize(65537, ' ');
  server.script({{200, big}});
  r = client.post(ctx, "native/auth/refresh", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "UPSTREAM_INVALID");

  // Comes last because the test shares one context, which stays cancelled.
  ctx.cancel();
  r = client.post(ctx, "native/auth/refresh", json::Value::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.code, "AUTH_CANCELLED");
}

}  // namespace
}  // namespace kelto::auth
