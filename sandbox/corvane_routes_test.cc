// Sign-in over real TLS: the Corvane device authorization, refresh and revocation, and the media API's
// /v1/me, driven the way kelto drives them, on a clock the tests move.
#include "corvane_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <regex>
#include <thread>
#include <utility>

#include "json/document.h"
#include "json/writer.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;

using test::kChallenge;
using test::kProof;
// Well formed, so it passes the form checks and reaches the records: as a wrong proof or device
// code it gives 401 and as another challenge 409, not 400.
constexpr std::string_view kOtherCode = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Both ids are valid version-4 UUIDs. The second serves as another client transaction and, in a
// path, as a transaction id the records do not know.
constexpr std::string_view kTxn = "0b7e4a1c-3d2f-4e5a-9b6c-7d8e9f0a1b2c";
constexpr std::string_view kOtherTxn = "5f0c2d9e-8a7b-4c6d-a5e4-f3b2a1c0d9e8";

// The fixed headers of a sign-in request. Content-Type is not among them because post() passes it
// separately.
const httplib::Headers kCorvane = {{"Accept", "application/json"}, {"Cache-Control", "no-store"}};

using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

std::string body(Fields fields) {
  json::Value v = json::Value::object();
  for (const auto& [name, value] : fields) v.add(std::string(name), json::Value::string(std::string(value)));
  return json::write(v);
}

// The text with the first occurrence of `from` replaced by `to`.
std::string swap(std::string text, std::string_view from, std::string_view to) {
  // The text must contain `from`: otherwise find gives npos and replace throws std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

// The defaults make a body the create route accepts, so a test that passes one argument changes
// one thing.
std::string createBody(std::string_view txn = kTxn, std::string_view challenge = kChallenge) {
  return body({{"appId", "kelto-sandbox"},
               {"claimChallenge", challenge},
               {"clientTransactionId", txn},
               {"deviceName", "kelto-cli (linux)"},
               {"operatingSystem", "linux"},
               {"platform", "desktop"}});
}

using test::at;

json::Value doc(const httplib::Result& r) {
  // A request without an answer, or an answer that is not JSON, becomes a default value, so the
  // expectation that reads it fails instead of an empty result being dereferenced.
  if (!r) return json::Value();
  return json::parse(r->body).value_or(json::Value());
}

// Runs the media API and the Corvane service together, since a sign-in needs both: tokens come
// from corvane_, while /v1/me and the /_sandbox controls are asked of api_. The helpers open a new
// client for each request, so nothing but the service's records links one step to the next.
class SignIn : public test::Sandbox {
 protected:
  // Set before the services start, so the first request already sees the fixed date. The
  // conversion to Time matters: kStart counts days, and ticks_ takes the system clock's own unit.
  SignIn() { ticks_ = Time(kStart).time_since_epoch().count(); }

  // A fatal failure inside start() would only leave that function; the macro passes it on, and the
  // test body is then not run against services that are not up.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({&api_, &corvane_})); }

  std::unique_ptr<httplib::SSLClient> client(const Service& s) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", s.port());
    c->set_ca_cert_path((dir_.path() / "ca.pem").c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  httplib::Result post(const std::string& path, const std::string& text,
                       const httplib::Headers& headers = kCorvane,
                       const char* contentType = "application/json") {
    return client(corvane_)->Post(path.c_str(), headers, text, contentType);
  }

  // Sends a poll, acknowledge or cancel request with its proof; `more` adds members such as
  // deliveryId. The proof defaults to the one that belongs to kChallenge.
  json::Value device(const std::string& action, std::string_view txn, std::string_view deviceCode,
                     Fields more = {}, std::string_view claimProof = kProof) {
    json::Value v = json::Value::object();
    v.add("appId", json::Value::string("kelto-sandbox"))
        .add("claimProof", json::Value::string(std::string(claimProof)))
        .add("deviceCode", json::Value::string(std::string(deviceCode)))
        .add("platform", json::Value::string("desktop"));
    for (const auto& [name, value] : more) v.add(std::string(name), json::Value::string(std::string(value)));
    auto r = post("/client/v1/device-authorizations/" + std::string(txn) + "/" + action, json::write(v));
    // Any status but 200 comes back as a bare number, and no answer at all as 0. A test can thus
    // compare json::write of the result with "401" and needs no second return value.
    return r && r->status == 200 ? doc(r) : json::Value::number(r ? std::to_string(r->status) : "0");
  }

  httplib::Result session(const std::string& action, std::string_view refreshToken) {
    return post("/client/v1/native/auth/" + action,
                body({{"appId", "kelto-sandbox"}, {"platform", "desktop"}, {"refreshToken", refreshToken}}));
  }

  // The media API wants the protocol header that the Corvane routes refuse, so this request cannot
  // share kCorvane.
  httplib::Result me(std::string_view accessToken) {
    return client(api_)->Get("/v1/me", {{"Accept", "application/json"},
                                        {"X-Kelto-Protocol", "1"},
                                        {"Authorization", "Bearer " + std::string(accessToken)}});
  }

  httplib::Result control(const std::string& path, const std::string& text) {
    return client(api_)->Post(path.c_str(), text, "application/json");
  }

  void advance(std::chrono::seconds by) { move(by); }

  // A round start makes expected times readable as offsets: 600 seconds of lifetime end at
  // 00:10:00.
  static constexpr auto kStart = std::chrono::sys_days{std::chrono::year(2030) / 1 / 1};
};

// One sign-in on a single timeline: created at 0 s, polled while pending at 5 s, delivered at 10
// s, delivered again and acknowledged at 15 s, refreshed at 75 s and then revoked. Expected times
// below are sums on this timeline, so a changed advance() shifts all that follow.
TEST_F(SignIn, DeviceFlowDeliversOneSessionThatRefreshesAndRevokes) {
  auto created = post("/client/v1/device-authorizations", createBody());
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  json::Value opened = doc(created);
  std::string txn = at(opened, {"transactionId"});
  std::string code = at(opened, {"deviceCode"});
  std::string user = at(opened, {"userCode"});
  std::string page = "https://127.0.0.1:" + std::to_string(corvane_.port()) + "/device";
  EXPECT_EQ(at(opened, {"status"}), "pending");
  EXPECT_TRUE(std::regex_match(
      txn, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(user, std::regex("[A-Z]{4}-[0-9]{4}")));
  EXPECT_EQ(at(opened, {"verificationUri"}), page);
  EXPECT_EQ(at(opened, {"verificationUriComplete"}), page + "?code=" + user);
  EXPECT_EQ(at(opened, {"expiresAt"}), "2030-01-01T00:10:00.000Z");
  EXPECT_EQ(at(opened, {"intervalSeconds"}), "5");
  // Equal to the creation time: the first poll need not wait for the interval.
  EXPECT_EQ(at(opened, {"nextPollAt"}), "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(at(opened, {"session"}), "<absent>");

  advance(5s);
  json::Value pending = device("poll", txn, code);
  EXPECT_EQ(at(pending, {"status"}), "pending");
  // Polled at 00:00:05 with an interval of 5 s, so the next poll is due at 00:00:10.
  EXPECT_EQ(at(pending, {"nextPollAt"}), "2030-01-01T00:00:10.000Z");
  // Only the answers to create and recover carry the device code; a client that polls has just
  // sent it.
  EXPECT_EQ(at(pending, {"deviceCode"}), "<absent>");

  auto approved = control("/_sandbox/approve", R"({"userCode":")" + user + R"("})");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->body, R"({"data":{"approved":true}})");
  // The authorization is no longer pending, so a second approval of the same user code finds
  // nothing to decide.
  EXPECT_EQ(control("/_sandbox/approve", R"({"userCode":")" + user + R"("})")->status, 404);

  advance(5s);
  json::Value delivered = device("poll", txn, code);
  ASSERT_EQ(at(delivered, {"status"}), "delivered") << json::write(delivered);
  EXPECT_EQ(at(delivered, {"appId"}), "kelto-sandbox");
  EXPECT_EQ(at(delivered, {"platform"}), "desktop");
  EXPECT_EQ(at(delivered, {"account", "identityId"}), "sandbox-identity-1");
  // Token lifetimes count from the delivery at 00:00:10, not from the creation or the approval:
  // 3600 s give 01:00:10, and 30 days give 31 January at the same time of day.
  EXPECT_EQ(at(delivered, {"session", "expiresAt"}), "2030-01-01T01:00:10.000Z");
  EXPECT_EQ(at(delivered, {"session", "refreshExpiresAt"}), "2030-01-31T00:00:10.000Z");
  std::string deliveryId = at(delivered, {"deliveryId"});
  std::string access = at(delivered, {"session", "accessToken"});
  std::string refresh = at(delivered, {"session", "refreshToken"});
  EXPECT_EQ(deliveryId.size(), 36u);
  EXPECT_TRUE(std::regex_match(access, std::regex("[!-~]+")));

  advance(5s);
  // A client that lost the first delivery polls again and must get the same tokens and delivery
  // id, not a second session.
  json::Value again = device("poll", txn, code);
  EXPECT_EQ(at(again, {"deliveryId"}), deliveryId);
  EXPECT_EQ(at(again, {"session", "accessToken"}), access);
  EXPECT_EQ(at(again, {"session", "refreshToken"}), refresh);
  // Not live before the client has acknowledged its receipt.
  EXPECT_EQ(me(access)->status, 401);

  // Twice, because the answer to an acknowledgement can be lost as well: the repeat succeeds with
  // the same answer.
  for (int i = 0; i < 2; ++i) {
    json::Value acked = device("acknowledge", txn, code, {{"deliveryId", deliveryId}});
    EXPECT_EQ(at(acked, {"status"}), "consumed");
    EXPECT_EQ(at(acked, {"acknowledged"}), "true");
  }
  auto identity = me(access);
  ASSERT_EQ(identity->status, 200) << identity->body;
  // The family id is not predictable, so it is taken from the answer and put into the expected
  // text. It is kept to compare with the session after the refresh.
  std::string family = at(doc(identity), {"data", "sessionFamilyId"});
  // Comparing the whole text also pins the order of the members and shows that no token is among
  // them.
  EXPECT_EQ(identity->body, R"({"data":{"appId":"kelto-sandbox","expiresAt":"2030-01-01T01:00:10.000Z",)"
                            R"("globalUserId":"sandbox-user-1","identityId":"sandbox-identity-1",)"
                            R"("platform":"desktop","sessionFamilyId":")" +
                                family + R"("}})");

  // A fault answers instead of the real handler, which then does not run: the tokens stay.
  ASSERT_EQ(control("/_sandbox/faults",
                    R"({"server":"corvane","route":"POST /client/v1/native/auth/refresh","status":503})")
                ->status,
            200);
  // The same refresh token works right after this, which shows that the fault hit one request only
  // and did not use up the token.
  EXPECT_EQ(session("refresh", refresh)->status, 503);
  advance(60s);
  auto refreshed = session("refresh", refresh);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  json::Value renewed = doc(refreshed);
  std::string access2 = at(renewed, {"session", "accessToken"});
  std::string refresh2 = at(renewed, {"session", "refreshToken"});
  EXPECT_NE(access2, access);
  EXPECT_NE(refresh2, refresh);
  // The clock stands at 15 + 60 = 75 s, and 3600 s more give 01:01:15: the new lifetime runs from
  // the refresh.
  EXPECT_EQ(at(renewed, {"session", "expiresAt"}), "2030-01-01T01:01:15.000Z");
  EXPECT_EQ(at(renewed, {"account", "globalUserId"}), "sandbox-user-1");
  // Its own expiry, 01:00:10, is still far off; the refresh is what ended it.
  EXPECT_EQ(me(access)->status, 401);
  EXPECT_NE(me(access)->body.find(R"("code":"AUTH_EXPIRED")"), std::string::npos);
  // A refresh replaces both tokens but continues the same login, so the family id stays.
  EXPECT_EQ(at(doc(me(access2)), {"data", "sessionFamilyId"}), family);
  // A used refresh token is refused, but presenting it does not end the session that replaced it:
  // refresh2 can still be revoked below.
  EXPECT_EQ(session("refresh", refresh)->status, 401);

  auto revoked = session("revoke", refresh2);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->body, R"({"revoked":true})");
  // Revoking by refresh token ends the access token too. Unlike an acknowledgement, a repeated
  // revocation is refused, since the token is no longer live.
  EXPECT_EQ(me(access2)->status, 401);
  EXPECT_EQ(session("revoke", refresh2)->status, 401);
  EXPECT_EQ(session("refresh", refresh2)->status, 401);

  // The route is named by method and path, with the space between them encoded as %20. The polls
  // and the acknowledgements went to other routes, so the count stays at 1.
  auto seen =
      client(api_)->Get("/_sandbox/requests?server=corvane&route=POST%20/client/v1/device-authorizations");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body,
            R"({"data":{"server":"corvane","route":"POST /client/v1/device-authorizations","count":1}})");
}

TEST_F(SignIn, CreateIsIdempotentAndRecoverNeedsTheProof) {
  json::Value first = doc(post("/client/v1/device-authorizations", createBody()));
  // Without this step an answer built afresh would carry the same times. With it, equal texts
  // prove that the repeat returned the first authorization, expiry included.
  advance(1s);
  json::Value repeated = doc(post("/client/v1/device-authorizations", createBody()));
  EXPECT_EQ(json::write(repeated), json::write(first));
  // The same client transaction with another challenge is a conflict and must not replace the
  // challenge already stored.
  EXPECT_EQ(post("/client/v1/device-authorizations", createBody(kTxn, kOtherCode))->status, 409);

  auto recover = [this](std::string_view txn, std::string_view proof) {
    return post("/client/v1/device-authorizations/recover", body({{"appId", "kelto-sandbox"},
                                                                  {"claimProof", proof},
                                                                  {"clientTransactionId", txn},
                                                                  {"platform", "desktop"}}));
  };
  json::Value found = doc(recover(kTxn, kProof));
  EXPECT_EQ(at(found, {"status"}), "pending");
  EXPECT_EQ(at(found, {"transactionId"}), at(first, {"transactionId"}));
  // The device code is returned again because a client that lost the create answer cannot poll
  // without it.
  EXPECT_EQ(at(found, {"deviceCode"}), at(first, {"deviceCode"}));
  // A wrong proof and an unknown transaction get the same status, so the answer does not tell
  // which of the two it was.
  EXPECT_EQ(recover(kTxn, kOtherCode)->status, 401);
  EXPECT_EQ(recover(kOtherTxn, kProof)->status, 401);

  std::string txn = at(first, {"transactionId"});
  // Each of the three requests gets one part wrong, in turn the device code, the claim proof and
  // the transaction id, and each part alone is enough for the 401.
  EXPECT_EQ(json::write(device("poll", txn, kOtherCode)), "401");
  EXPECT_EQ(json::write(device("poll", txn, at(first, {"deviceCode"}), {}, kOtherCode)), "401");
  EXPECT_EQ(json::write(device("poll", kOtherTxn, at(first, {"deviceCode"}))), "401");

  // {} denies the most recent pending authorization; a final status stays what it is.
  EXPECT_EQ(control("/_sandbox/deny", "{}")->body, R"({"data":{"denied":true}})");
  EXPECT_EQ(at(doc(recover(kTxn, kProof)), {"status"}), "denied");
  EXPECT_EQ(at(device("cancel", txn, at(first, {"deviceCode"})), {"status"}), "denied");
  // With no user code given, only pending authorizations are candidates, and the single one here
  // has been denied.
  EXPECT_EQ(control("/_sandbox/approve", "{}")->status, 404);
}

TEST_F(SignIn, PollingPaceLifetimeCancelAndSettings) {
  // Settings not named keep their values, and the answer lists them all; 2592000 is the 30-day
  // default in seconds.
  auto set = control("/_sandbox/auth", R"({"intervalSeconds":1,"lifetimeSeconds":60})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, R"({"data":{"autoApprove":false,"intervalSeconds":1,"lifetimeSeconds":60,)"
                       R"("accessTtlSeconds":3600,"refreshTtlSeconds":2592000}})");
  json::Value a = doc(post("/client/v1/device-authorizations", createBody()));
  std::string txn = at(a, {"transactionId"}), code = at(a, {"deviceCode"});
  EXPECT_EQ(at(a, {"intervalSeconds"}), "1");

  EXPECT_EQ(at(device("poll", txn, code), {"status"}), "pending");
  // The clock has not moved since the first poll, so this one is early. The penalty adds 5 s to
  // the interval, 1 + 5 = 6, and the next poll is due 6 s from now.
  json::Value slow = device("poll", txn, code);
  EXPECT_EQ(at(slow, {"status"}), "slow_down");
  EXPECT_EQ(at(slow, {"intervalSeconds"}), "6");
  EXPECT_EQ(at(slow, {"nextPollAt"}), "2030-01-01T00:00:06.000Z");
  // Lands exactly on nextPollAt, which counts as in time. The longer interval stays in force after
  // a well-paced poll.
  advance(6s);
  json::Value paced = device("poll", txn, code);
  EXPECT_EQ(at(paced, {"status"}), "pending");
  EXPECT_EQ(at(paced, {"intervalSeconds"}), "6");

  // 6 + 54 = 60 s, the whole lifetime: an authorization has expired at its expiry moment, not only
  // after it.
  advance(54s);
  // The exact text shows that an expired authorization answers with nothing but its status and id.
  EXPECT_EQ(json::write(device("poll", txn, code)),
            R"({"status":"expired","transactionId":")" + txn + R"("})");
  // Canceling cannot overwrite an expiry, just as it leaves a denial in place.
  EXPECT_EQ(at(device("cancel", txn, code), {"status"}), "expired");

  json::Value b = doc(post("/client/v1/device-authorizations", createBody(kOtherTxn)));
  // The second round shows that a repeated cancel is answered like the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(at(device("cancel", at(b, {"transactionId"}), at(b, {"deviceCode"})), {"status"}), "canceled");
  }

  ASSERT_EQ(control("/_sandbox/auth", R"({"autoApprove":true})")->status, 200);
  json::Value c =
      doc(post("/client/v1/device-authorizations", createBody("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d")));
  // Approved in the create answer itself. The tokens still come only with a poll, which may follow
  // at once.
  EXPECT_EQ(at(c, {"status"}), "approved");
  EXPECT_EQ(at(device("poll", at(c, {"transactionId"}), at(c, {"deviceCode"})), {"status"}), "delivered");

  // The first two go one past the limits of 60 and 899 seconds; the others give a number where a
  // boolean is due and a name that is not a setting.
  for (const char* refused : {R"({"intervalSeconds":61})", R"({"lifetimeSeconds":900})",
                              R"({"autoApprove":1})", R"({"accessTtl":5})"}) {
    EXPECT_EQ(control("/_sandbox/auth", refused)->status, 400) << refused;
  }
  ASSERT_EQ(control("/_sandbox/reset", "{}")->status, 200);
  // Back to 5 from the 1 set at the start of this test.
  EXPECT_EQ(at(doc(client(api_)->Get("/_sandbox/auth")), {"data", "intervalSeconds"}), "5");
  // The same request was answered "expired" before the reset; now the transaction itself is
  // unknown.
  EXPECT_EQ(json::write(device("poll", txn, code)), "401");
}

TEST_F(SignIn, RefusesRequestsKeltoWouldNotSend) {
  const std::string create = "/client/v1/device-authorizations";
  ASSERT_EQ(post(create, createBody())->status, 200);

  const std::string good = createBody(kOtherTxn);
  // Adds to a copy of the fixed headers, so the header under test is the only difference.
  auto with = [](std::string_view name, std::string_view value) {
    httplib::Headers h = kCorvane;
    h.emplace(std::string(name), std::string(value));
    return h;
  };
  struct Case {
    std::string what;
    std::string path;
    std::string body;
    httplib::Headers headers;
    const char* contentType;
    int status;
  };
  // The edits rely on the shape of `good`: it is flat, so the first "}" closes it, and "(linux)"
  // occurs only in the device name, which then disagrees with an unchanged operatingSystem. All
  // rows expect 400 except the unknown application, which is 403.
  const std::vector<Case> cases = {
      {"extra member", create, swap(good, "}", R"(,"extra":"x"})"), kCorvane, "application/json", 400},
      {"repeated member", create, swap(good, "}", R"(,"platform":"desktop"})"), kCorvane, "application/json",
       400},
      {"number member", create, swap(good, R"("desktop")", "1"), kCorvane, "application/json", 400},
      {"missing member", create, body({{"appId", "kelto-sandbox"}, {"platform", "desktop"}}), kCorvane,
       "application/json", 400},
      {"bearer token", create, good, with("Authorization", "Bearer t"), "application/json", 400},
      {"protocol header", create, good, with("X-Kelto-Protocol", "1"), "application/json", 400},
      {"no Cache-Control", create, good, {{"Accept", "application/json"}}, "application/json", 400},
      {"other content type", create, good, kCorvane, "text/plain", 400},
      {"query", create + "?x=1", good, kCorvane, "application/json", 400},
      {"unknown app", create, swap(good, "kelto-sandbox", "someone-else"), kCorvane, "application/json", 403},
      {"other platform", create, swap(good, "desktop", "mobile"), kCorvane, "application/json", 400},
      {"device name", create, swap(good, "(linux)", "(macos)"), kCorvane, "application/json", 400},
      {"upper-case id", create, createBody("0B7E4A1C-3D2F-4E5A-9B6C-7D8E9F0A1B2C"), kCorvane,
       "application/json", 400},
      {"short challenge", create, createBody(kOtherTxn, kChallenge.substr(1)), kCorvane, "application/json",
       400},
      {"token with space", "/client/v1/native/auth/refresh",
       body({{"appId", "kelto-sandbox"}, {"platform", "desktop"}, {"refreshToken", "rt x"}}), kCorvane,
       "application/json", 400},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.headers, c.contentType);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    // A refusal must also carry the error object with its code first, not just the status.
    EXPECT_NE(r->body.find(R"({"error":{"code":")"), std::string::npos) << c.what;
  }
  // Each case differs from this accepted request in the one way it names.
  EXPECT_EQ(post(create, good)->status, 200);

  // No credentials, another scheme and a Bearer header without a token: each is a matter of
  // authentication and gives 401, not 400.
  for (const httplib::Headers& h : std::vector<httplib::Headers>{
           {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}},
           {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Basic dXNlcg=="}},
           {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Bearer "}}}) {
    auto r = client(api_)->Get("/v1/me", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  // The token is no live one either, yet the answer is 400: the missing protocol header is judged
  // before the token.
  auto noProtocol =
      client(api_)->Get("/v1/me", {{"Accept", "application/json"}, {"Authorization", "Bearer t"}});
  EXPECT_EQ(noProtocol->status, 400);
}

}  // namespace
}  // namespace kelto::sandbox
