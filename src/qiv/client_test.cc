/*
 * Checks the client's error codes, and the requests it makes, against scripted server replies. A
 * test queues replies in the order the client will ask for them, usually a token answer and then a
 * control answer, calls the client, and compares the outcome with what the server saw. The
 * fixture's client keeps its grant between calls, so a test either calls Forget to force a token
 * request or leaves the token answer out of the script and relies on the cache. The tests for New,
 * for transfers and for the retry delay script no replies, as their cases end before any request.
 */
#include "qiv/client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_fixture.h"
#include "qiv/fakes.h"

namespace kelto::qiv {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

// Accepts whatever JSON was parsed, so a failure comes from the transport, the status or the
// parsing. Passing a decoder also makes the client read the body, which an empty one would not.
const Decoder kAny = [](const json::Value&) { return true; };

// Success gives an empty string, so a table row can state "no error" as "".
std::string codeOf(const ControlOutcome& o) {
  return o.error ? o.error->code : "";
}

// Within the unnamed namespace this fixture's name hides the client's Grant struct.
class Grant : public ClientTest {
 protected:
  // A control request needs a grant, so one call exercises both steps: with nothing cached it
  // makes a token request and then this GET.
  ControlOutcome get() { return client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny); }
};

TEST_F(Grant, ATokenAnswerCutAfterItsStatusIsANetworkFailure) {
  platform::test::TestServer cut([](httplib::Server& s) {
    s.Post("/mobile/v1/me/files/token", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      // Announces 1000 bytes but delivers 15, so the client has a status of 200 and a body that
      // never completes.
      res.set_content_provider(1000, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"accessToken":)", 15);
                                 return false;  // the connection ends mid-body
                               });
    });
  });
  // A separate client is needed, because its token requests must go to the cutting server while
  // the file-service origin stays the scripted one.
  auto cutClient = Client::New(
      config::Public{"https://api.example", cut.url(""), "app-test", "ns"}, server.base(), &session,
      [](std::string_view) { return std::string(); }, clock.clock());
  ASSERT_TRUE(cutClient);
  auto id = (*cutClient)->Identity(ctx);
  ASSERT_FALSE(id);
  // The status was fine, yet the code is not QIV_INVALID_RESPONSE: requestGrant keeps that for an
  // answer that is too large or malformed, and treats a broken connection as worth repeating.
  EXPECT_EQ(id.error().code, "QIV_UNAVAILABLE");
  EXPECT_TRUE(id.error().retryable);
}

TEST_F(Grant, TokenAnswerChecks) {
  // Starts from the valid default answer and changes just what the edit sets, so a refusal can be
  // traced to that one field.
  const auto change = [](auto edit) {
    TokenAnswer t;
    edit(t);
    return t;
  };
  struct Case {
    std::string label;
    TokenAnswer answer;
    std::string code;
  } cases[] = {
      {"valid", {}, ""},
      {"origin with trailing slashes", change([&](auto& t) { t.baseUrl = server.base() + "//"; }), ""},
      {"expiresIn 1800", change([](auto& t) { t.expiresIn = 1800; }), ""},
      {"expiresIn 0", change([](auto& t) { t.expiresIn = 0; }), "QIV_INVALID_RESPONSE"},
      {"expiresIn 1801", change([](auto& t) { t.expiresIn = 1801; }), "QIV_INVALID_RESPONSE"},
      {"token type in lower case", change([](auto& t) { t.tokenType = "bearer"; }), "QIV_INVALID_RESPONSE"},
      {"expiresAt 4 s ahead", change([](auto& t) { t.aheadSeconds = 4; }), "QIV_INVALID_RESPONSE"},
      {"expiresAt beyond expiresIn + 2", change([](auto& t) {
         // The limit is expiresIn + 2, here 62 s ahead, so 63 s is one second too far.
         t.expiresIn = 60;
         t.aheadSeconds = 63;
       }),
       "QIV_INVALID_RESPONSE"},
      {"expiresAt at expiresIn + 2", change([](auto& t) {
         // 62 s is exactly the limit, and readGrant refuses what lies beyond it.
         t.expiresIn = 60;
         t.aheadSeconds = 62;
       }),
       ""},
      {"other host", change([](auto& t) { t.baseUrl = "http://localhost:1"; }), "QIV_SOURCE_INVALID"},
      {"other scheme", change([&](auto& t) { t.baseUrl = "https" + server.base().substr(4); }),
       "QIV_SOURCE_INVALID"},
      {"with a path", change([&](auto& t) { t.baseUrl = server.base() + "/files"; }), "QIV_SOURCE_INVALID"},
      {"not a base URL", change([](auto& t) { t.baseUrl = "ftp://x"; }), "QIV_SOURCE_INVALID"},
      {"two segments", change([](auto& t) { t.signature = ""; }), "QIV_INVALID_RESPONSE"},
      {"four segments", change([](auto& t) { t.signature = "a.b"; }), "QIV_INVALID_RESPONSE"},
      {"claims of another length", change([](auto& t) { t.grant = "12"; }), ""},
      {"owner type other than user", change([](auto& t) { t.ownerType = "service"; }),
       "AUTH_ACCOUNT_MISMATCH"},
      {"exp one second off", change([](auto& t) { t.expShift = 1; }), "AUTH_ACCOUNT_MISMATCH"},
      {"another application", change([](auto& t) { t.appId = "app-other"; }), "AUTH_ACCOUNT_MISMATCH"},
      {"another user", change([](auto& t) { t.sub = "global-2"; }), "AUTH_ACCOUNT_MISMATCH"},
  };
  for (const auto& c : cases) {
    // Without this, the grant of an accepted row would serve the next one, and that row's token
    // answer would be taken for the control answer.
    client->Forget();
    // The second reply is used up in accepted rows; in the others it stays queued, as the client
    // stops after the token answer.
    server.script({token(c.answer), {200, "{}"}});
    EXPECT_EQ(codeOf(get()), c.code) << c.label;
    const auto seen = server.seen();
    // A refused grant is never used: the control request is not made.
    EXPECT_EQ(seen.size(), c.code.empty() ? 2u : 1u) << c.label;
  }
}

TEST_F(Grant, PaddedOrMalformedSecondSegment) {
  for (const std::string& bad : {std::string("=="), std::string("!")}) {
    // The search below takes the first two dots of the whole body for the token's own, so the
    // token has to come before fields such as the base URL, which may hold dots too.
    std::string body = tokenBody({}, server.base(), now);
    const auto dot = body.find('.');
    const auto dot2 = body.find('.', dot + 1);
    // Inserting at the second dot appends the text to the claims segment: "h.c.s" becomes
    // "h.c==.s". The token still has three segments of printable ASCII, so it is the decoding that
    // must refuse it.
    body.insert(dot2, bad);
    client->Forget();
    server.script({{200, body}, {200, "{}"}});
    // The code is not AUTH_ACCOUNT_MISMATCH, because readGrant fails at the decoding, before it
    // looks at any claim.
    EXPECT_EQ(codeOf(get()), "QIV_INVALID_RESPONSE") << bad;
  }
}

TEST_F(Grant, TokenRequestAndStatuses) {
  // The spaces in the last row leave the JSON valid, so its size is the reason for the refusal:
  // 65536 spaces plus the body itself exceed the 65536 bytes allowed.
  struct Case {
    std::string label;
    Reply reply;
    std::string code;
  } cases[] = {
      {"201 like 200", {201, tokenBody({}, server.base(), now)}, ""},
      {"401", {401, ""}, "QIV_AUTH_EXPIRED"},
      {"403", {403, ""}, "QIV_AUTH_DENIED"},
      {"302 not followed", {302, "", {{"Location", "/elsewhere"}}}, "QIV_UNAVAILABLE"},
      {"500", {500, "{}"}, "QIV_UNAVAILABLE"},
      {"not JSON", {200, "<html>"}, "QIV_INVALID_RESPONSE"},
      {"expiresIn as text", {200, R"({"accessToken":"a.b.c","expiresIn":"600"})"}, "QIV_INVALID_RESPONSE"},
      {"answer over 64 KiB",
       {200, tokenBody({}, server.base(), now) + std::string(65536, ' ')},
       "QIV_INVALID_RESPONSE"},
  };
  for (const auto& c : cases) {
    client->Forget();
    // Each row's reply answers the token request. The plain 200 behind it is there for the one row
    // that is accepted.
    server.script({c.reply, {200, "{}"}});
    EXPECT_EQ(codeOf(get()), c.code) << c.label;
  }
  // One more accepted round, this time to look at the token request itself.
  client->Forget();
  server.script({token(), {200, "{}"}});
  ASSERT_TRUE(get().ok());
  // Index 0 is the token request; the control request that follows it is at index 1.
  const Seen request = server.seen()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/mobile/v1/me/files/token");
  // This is the request that carries the user's own token. The Control tests check that the file
  // service gets the grant instead.
  EXPECT_EQ(request.header("Authorization"), "Bearer user-token-1");
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), platform::userAgent());
  EXPECT_EQ(request.body, "");
}

TEST_F(Grant, CachedUntilThirtySecondsBeforeItsEnd) {
  // Five replies serve three calls: token and answer, answer alone from the cached grant, then
  // token and answer again.
  server.script({token(), {200, "{}"}, {200, "{}"}, token(), {200, "{}"}});
  ASSERT_TRUE(get().ok());
  now += 569s;  // 31 s left: reused
  ASSERT_TRUE(get().ok());
  now += 1s;  // exactly 30 s left: a new token
  ASSERT_TRUE(get().ok());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  // The fourth request is the second token request. The margin is compared strictly, so exactly 30
  // s left is no longer enough.
  EXPECT_EQ(seen[3].target, "/mobile/v1/me/files/token");
}

TEST_F(Grant, AnotherAccountLaterIsRefusedAndDropsTheGrant) {
  server.script({token(), {200, "{}"}});
  ASSERT_TRUE(client->Identity(ctx));
  // Both ids change while the application stays the same, so it is the comparison with the bound
  // identity that refuses, ahead of any look at the cached grant.
  session.identity.identityId = "identity-2";
  session.identity.globalUserId = "global-2";
  auto other = client->Identity(ctx);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(other.error().message, "文件操作期间账号发生变化，已停止使用原授权");
  // The first identity stays bound and the grant was dropped: back under it, a new token is asked for.
  session.identity.identityId = "identity-1";
  session.identity.globalUserId = "global-1";
  // The earlier script still had an unused reply. A new script replaces it, so the next request
  // gets this token answer.
  server.script({token()});
  auto again = client->Identity(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identityId, "identity-1");
  // One request shows that the mismatch dropped the grant: it had plenty of time left and would
  // otherwise have been reused with no request. The count covers requests since the latest script.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Grant, IdentityAndUserTokenChecks) {
  struct Case {
    std::string label;
    std::function<void(Session&)> edit;
  } cases[] = {
      {"another application", [](Session& s) { s.identity.appId = "app-other"; }},
      {"no identity id", [](Session& s) { s.identity.identityId = ""; }},
      {"no global user id", [](Session& s) { s.identity.globalUserId = ""; }},
      {"expired identity", [](Session& s) { s.identity.expiresAt = kStart; }},
      {"token with a space", [](Session& s) { s.token = "a b"; }},
      {"empty token", [](Session& s) { s.token = ""; }},
      {"token over 16384 bytes", [](Session& s) { s.token = std::string(16385, 'a'); }},
  };
  // Each row spoils one property of an otherwise good session. The token of 16385 bytes is one
  // over kMaxToken.
  for (const auto& c : cases) {
    // A new session and a new client per row keep a bound identity or cached grant of one row from
    // deciding the next.
    Session fresh;
    c.edit(fresh);
    auto other = Client::New(
        config(), server.base(), &fresh, [](std::string_view) { return std::string(); }, clock.clock());
    // A good token answer is ready, so if a check were missing the call would succeed and the row
    // would fail.
    server.script({token()});
    auto got = (*other)->Identity(ctx);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "AUTH_ACCOUNT_MISMATCH") << c.label;
    // grantFor refuses before requestGrant, so an unfit user token does not leave the program.
    EXPECT_TRUE(server.seen().empty()) << c.label;
  }
}

TEST(ClientNew, RefusesAnIncompleteConfiguration) {
  Session session;
  const auto none = [](std::string_view) { return std::string(); };
  const config::Public good{"https://api.example", "https://corvane.example", "app-test", ""};
  // A trailing slash on the origin is accepted; the constructor trims it.
  EXPECT_TRUE(Client::New(good, "https://files.example/", &session, none));
  // Each row breaks one of the four conditions New tests and keeps the other three good.
  struct Case {
    std::string label;
    config::Public config;
    std::string origin;
    auth::UserSession* user;
  } cases[] = {
      {"corvane URL",
       {good.apiUrl, "ftp://corvane.example", "app-test", ""},
       "https://files.example",
       &session},
      {"origin", good, "https://user@files.example", &session},
      {"app id", {good.apiUrl, good.corvaneUrl, "", ""}, "https://files.example", &session},
      {"no session", good, "https://files.example", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Client::New(c.config, c.origin, c.user, none);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "QIV_NOT_CONFIGURED") << c.label;
  }
}

class Control : public ClientTest {};

TEST_F(Control, RefusesHeadersMethodsAndPathsBeforeAnyRequest) {
  // Exactly the shortest accepted length; substr(1) below makes the 15 bytes that are refused.
  const std::string key16 = "abcdefghijklmnop";
  // The codes tell the two kinds of refusal apart: a bad header or method gives
  // QIV_INVALID_RESPONSE, a bad path QIV_SOURCE_INVALID. The three rows with an empty code are
  // accepted and mark the edge of a header rule.
  struct Case {
    std::string label;
    std::string method, path;
    HeaderMap headers;
    std::string code;
  } cases[] = {
      {"key of 16", "POST", "/v1/uploads/u1", {{"Idempotency-Key", key16}}, ""},
      {"key of 15", "POST", "/v1/uploads/u1", {{"Idempotency-Key", key16.substr(1)}}, "QIV_INVALID_RESPONSE"},
      {"key in lower case", "POST", "/v1/uploads/u1", {{"idempotency-key", key16}}, "QIV_INVALID_RESPONSE"},
      {"If-None-Match *", "POST", "/v1/uploads/u1", {{"If-None-Match", "*"}}, ""},
      {"If-None-Match other", "POST", "/v1/uploads/u1", {{"If-None-Match", "\"e\""}}, "QIV_INVALID_RESPONSE"},
      {"If-Match", "POST", "/v1/uploads/u1", {{"If-Match", "\"e\""}}, ""},
      {"If-Match empty", "POST", "/v1/uploads/u1", {{"If-Match", ""}}, "QIV_INVALID_RESPONSE"},
      {"other header", "POST", "/v1/uploads/u1", {{"X-Trace", "1"}}, "QIV_INVALID_RESPONSE"},
      {"line break", "POST", "/v1/uploads/u1", {{"If-Match", "a\r\nX: y"}}, "QIV_INVALID_RESPONSE"},
      {"PUT", "PUT", "/v1/uploads/u1", {}, "QIV_INVALID_RESPONSE"},
      {"get in lower case", "get", "/v1/uploads/u1", {}, "QIV_INVALID_RESPONSE"},
      {"dot-dot", "GET", "/v1/uploads/../operations/o", {}, "QIV_SOURCE_INVALID"},
      {"dot", "GET", "/v1/./uploads/u1", {}, "QIV_SOURCE_INVALID"},
      {"trailing slash", "GET", "/v1/uploads/u1/", {}, "QIV_SOURCE_INVALID"},
      {"double slash", "GET", "//v1/uploads/u1", {}, "QIV_SOURCE_INVALID"},
      {"inner double slash", "GET", "/v1//uploads", {}, "QIV_SOURCE_INVALID"},
      {"query", "GET", "/v1/uploads/u1?x=1", {}, "QIV_SOURCE_INVALID"},
      {"fragment", "GET", "/v1/uploads/u1#x", {}, "QIV_SOURCE_INVALID"},
      {"absolute URL", "GET", "https://evil.example/v1/uploads", {}, "QIV_SOURCE_INVALID"},
      {"other version", "GET", "/v2/uploads/u1", {}, "QIV_SOURCE_INVALID"},
      {"just /v1/", "GET", "/v1/", {}, "QIV_SOURCE_INVALID"},
  };
  for (const auto& c : cases) {
    // With no grant cached, a request that passed the checks too early would show up as a token
    // request in seen().
    client->Forget();
    server.script({token(), {200, "{}"}});
    const auto got = client->ControlWithHeaders(ctx, c.method, c.path, c.headers, nullptr, kAny);
    EXPECT_EQ(codeOf(got), c.code) << c.label;
    if (!c.code.empty()) {
      // Status 0 alone could also mean that no answer came; together with the empty list below it
      // shows that nothing was sent.
      EXPECT_EQ(got.status, 0) << c.label;
      EXPECT_TRUE(server.seen().empty()) << c.label << ": no token is requested";
    }
  }
}

TEST_F(Control, SendsOnlyTheGrantToTheOriginWithTheAppId) {
  json::Value body = json::Value::object();
  body.add("key", json::Value::string("a<b"));
  std::string read;
  server.script({token(), {200, R"({"upload_id":"u1"})"}});
  const auto got = client->ControlWithHeaders(ctx, "POST", "/v1/namespaces/ns/uploads",
                                              {{"Idempotency-Key", "0123456789abcdef0123"}}, &body,
                                              [&](const json::Value& v) {
                                                // Writing the value back to text shows that the
                                                // decoder was given the parsed answer.
                                                read = json::write(v);
                                                return true;
                                              });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(read, R"({"upload_id":"u1"})");
  const Seen request = server.seen()[1];
  // "app-test" holds only characters that percentEncode leaves alone, so it appears unchanged in
  // the query.
  EXPECT_EQ(request.target, "/v1/namespaces/ns/uploads?app_id=app-test");
  // "eyJ" is how base64url text begins when it encodes a JSON object starting with {", so this is
  // the grant's token and not the user's.
  EXPECT_TRUE(request.header("Authorization").starts_with("Bearer eyJ"));
  EXPECT_EQ(request.header("Authorization").find("user-token-1"), std::string::npos);
  EXPECT_EQ(request.header("Cache-Control"), "no-store");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Idempotency-Key"), "0123456789abcdef0123");
  EXPECT_EQ(request.header("User-Agent"), platform::userAgent());
  EXPECT_EQ(request.body, R"({"key":"a\u003cb"})");
}

TEST_F(Control, MapsEveryStatus) {
  // 401 is missing because it triggers a retry and has its own test. 500, 302 and 418 all reach
  // the default branch of byStatus.
  struct Case {
    int status;
    std::string code;
    bool retryable;
  } cases[] = {
      {400, "QIV_REQUEST_REJECTED", false}, {415, "QIV_REQUEST_REJECTED", false},
      {422, "QIV_REQUEST_REJECTED", false}, {403, "QIV_AUTH_DENIED", false},
      {404, "QIV_NOT_FOUND", false},        {409, "QIV_CONFLICT", false},
      {412, "QIV_PRECONDITION", false},     {413, "QIV_QUOTA_EXCEEDED", false},
      {429, "QIV_RATE_LIMITED", true},      {503, "QIV_UNAVAILABLE", true},
      {500, "QIV_UNAVAILABLE", true},       {302, "QIV_UNAVAILABLE", true},
      {418, "QIV_UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    client->Forget();
    // The body names a code of its own. None of it may show in the outcome, which follows from the
    // status alone.
    server.script({token(), {c.status, R"({"error":{"code":"X","message":"server text"}})"}});
    const auto got = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
    ASSERT_TRUE(got.error) << c.status;
    EXPECT_EQ(got.error->code, c.code) << c.status;
    EXPECT_EQ(got.error->retryable, c.retryable) << c.status;
    EXPECT_EQ(got.status, c.status);
    // 500 shares its error code with 503 but is not throttled, so the flag and not the code tells
    // a caller to pause.
    EXPECT_EQ(got.throttled, c.status == 429 || c.status == 503) << c.status;
  }
}

TEST_F(Control, ThrottlingCarriesTheRequestedPause) {
  server.script({token(), {429, "", {{"Retry-After", "7"}}}});
  const auto limited = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_EQ(codeOf(limited), "QIV_RATE_LIMITED");
  EXPECT_TRUE(limited.throttled);
  EXPECT_EQ(limited.delay, 7s);
  // No token answer is queued: the 429 left the grant in the cache, so this reply goes straight to
  // the control request.
  server.script({{500, "", {{"Retry-After", "7"}}}});
  const auto plain = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_EQ(codeOf(plain), "QIV_UNAVAILABLE");
  EXPECT_FALSE(plain.throttled);
  // The header is present but ignored, because byStatus reads "Retry-After" for 429 and 503 alone.
  EXPECT_EQ(plain.delay, 0s);
}

TEST_F(Control, OneRetryWithAFreshGrantAfter401) {
  TokenAnswer second;
  // Makes the second token differ from the first; the comparison of the two Authorization headers
  // below depends on it.
  second.grant = "2";
  server.script({token(), {401, ""}, token(second), {200, "{}"}});
  const auto got = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.status, 200);
  const auto seen = server.seen();
  // Two token requests and two control requests, in turn: the grant that met the 401 was not used
  // again.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[1].header("Authorization"), seen[3].header("Authorization"));

  // The first half leaves a valid grant behind. Without this call the token answer queued next
  // would be consumed by the control request.
  client->Forget();
  server.script({token(), {401, ""}, token(second), {401, ""}});
  // The second 401 ends the call: there is one retry and no loop, and the caller gets the real
  // status with the error.
  const auto twice = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_EQ(codeOf(twice), "QIV_AUTH_EXPIRED");
  EXPECT_TRUE(twice.error->retryable);
  EXPECT_EQ(twice.status, 401);
}

TEST_F(Control, AnswerBodies) {
  // One byte over the 1 MiB a control answer may have. The text is "{}" followed by spaces and so
  // valid JSON, which leaves the length as the reason for the refusal.
  std::string big(1048577, ' ');
  big[0] = '{';
  big[1] = '}';
  server.script({token(), {200, big}});
  const auto tooLong = client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_EQ(codeOf(tooLong), "QIV_INVALID_RESPONSE");
  // The service did answer 200, and the outcome keeps that status although the body was unusable.
  EXPECT_EQ(tooLong.status, 200);
  // The grant is still cached, since a refused body does not drop it; hence no token answer here
  // or in the scripts below.
  server.script({{200, "not json"}});
  EXPECT_EQ(codeOf(client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny)),
            "QIV_INVALID_RESPONSE");
  // Valid JSON that the decoder turns down gives the same code as text that cannot be parsed.
  const Decoder refuse = [](const json::Value&) { return false; };
  server.script({{200, "{}"}});
  EXPECT_EQ(codeOf(client->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, refuse)),
            "QIV_INVALID_RESPONSE");
  // An answer that is not wanted is not read, however long.
  server.script({{200, big + big}});
  // The last argument is an empty Decoder, which sets discardBody and makes the 2xx status enough
  // for success.
  EXPECT_TRUE(client->ControlWithHeaders(ctx, "POST", "/v1/uploads/u1/complete", {}, nullptr, {}).ok());
}

TEST_F(Control, NoAnswer) {
  std::string gone;
  {
    // This server exists to supply an address; it is gone at the end of the block, so nothing
    // answers there afterwards.
    ScriptedServer temporary;
    gone = temporary.base();
  }
  config::Public c = config();
  // The vanished address is the file-service origin here, while the token request still reaches
  // the scripted server.
  auto offline = Client::New(
      c, gone, &session, [](std::string_view) { return std::string(); }, clock.clock());
  // The answer must name the vanished address as its base URL, or readGrant would refuse it with
  // QIV_SOURCE_INVALID before the control request was tried.
  server.script({Reply{200, tokenBody({}, gone, now)}});
  const auto got = (*offline)->ControlWithHeaders(ctx, "GET", "/v1/uploads/u1", {}, nullptr, kAny);
  EXPECT_EQ(codeOf(got), "QIV_UNAVAILABLE");
  EXPECT_EQ(got.status, 0);
}

class Transfer : public ClientTest {};

TEST_F(Transfer, RefusesTargetsAndHeadersBeforeSending) {
  // Passes every check on the URL, so the rows that use it unchanged are refused for their method
  // or headers.
  const std::string url = "https://127.0.0.1:9/bucket/object?sig=abc";
  struct Case {
    std::string label;
    std::string url, method;
    HeaderMap headers;
    bool body;
    std::string code;
  } cases[] = {
      {"http target", "http://127.0.0.1:9/x", "PUT", {}, true, "QIV_SOURCE_INVALID"},
      {"user information", "https://u:p@127.0.0.1:9/x", "PUT", {}, true, "QIV_SOURCE_INVALID"},
      {"fragment", url + "#f", "PUT", {}, true, "QIV_SOURCE_INVALID"},
      {"no host", "https:///x", "PUT", {}, true, "QIV_SOURCE_INVALID"},
      {"opaque", "https:x", "PUT", {}, true, "QIV_SOURCE_INVALID"},
      {"POST", url, "POST", {}, true, "QIV_INVALID_RESPONSE"},
      {"same key twice",
       url,
       "PUT",
       {{"Content-Type", "a/b"}, {"content-type", "a/b"}},
       true,
       "QIV_TRANSFER_HEADERS_INVALID"},
      {"Basic value", url, "PUT", {{"X-Amz-Meta", "Basic abc"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"Bearer value", url, "PUT", {{"X-Token", "Bearer abc"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"authorization", url, "PUT", {{"authorization", "x"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"cookie", url, "PUT", {{"Cookie", "a=b"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"host", url, "PUT", {{"Host", "evil"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"app id", url, "PUT", {{"X-App-Id", "x"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"protocol", url, "PUT", {{"X-Kelto-Protocol", "1"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"connection", url, "PUT", {{"Connection", "close"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"transfer encoding",
       url,
       "PUT",
       {{"Transfer-Encoding", "chunked"}},
       true,
       "QIV_TRANSFER_HEADERS_INVALID"},
      {"line break", url, "PUT", {{"X-A", "a\nb"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"length not a number", url, "PUT", {{"Content-Length", "-1"}}, true, "QIV_TRANSFER_HEADERS_INVALID"},
      {"length on a GET without body",
       url,
       "GET",
       {{"Content-Length", "10"}},
       false,
       "QIV_TRANSFER_HEADERS_INVALID"},
  };
  for (const auto& c : cases) {
    std::optional<TransferBody> body;
    // The source ends at once with 0 bytes. For the checks a body matters just when Content-Length
    // is above 0, so the last row leaves it out to meet that rule.
    if (c.body) body = TransferBody{[](char*, std::size_t) { return std::optional<std::size_t>(0); }, 0};
    auto got = client->Transfer(ctx, c.url, c.method, c.headers, body, {});
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, c.code) << c.label;
  }
  EXPECT_EQ(session.calls, 0) << "a transfer never asks for the user's session";
}

TEST(RetryDelay, ReadsSecondsAndDates) {
  const platform::Time now = kStart;
  // HTTP knows three date forms, and the rows write this same moment in each of them: the current
  // one, the older one with the weekday spelled out, and that of C's asctime.
  const std::string inTen = "Thu, 01 Jan 2026 00:00:10 GMT";
  // Ten seconds before the dates in the rows, which gives the expected 10 s. In the last row the
  // time is 20 s later, so the date has passed by 10 s and the delay is 0.
  const platform::Time at = *platform::parseHTTPDate("Thu, 01 Jan 2026 00:00:00 GMT");
  // 2147483647 is the largest signed 32-bit value and is passed on; one more gives 0, as does a
  // count of twenty digits.
  struct Case {
    std::optional<std::string> value;
    platform::Time now;
    std::chrono::seconds delay;
  } cases[] = {
      {"120", now, 120s},
      {"0", now, 0s},
      {"-5", now, 0s},
      {"2147483647", now, 2147483647s},
      {"2147483648", now, 0s},
      {"99999999999999999999", now, 0s},
      {"soon", now, 0s},
      {"1.5", now, 0s},
      {std::nullopt, now, 0s},
      {inTen, at, 10s},
      {"Thursday, 01-Jan-26 00:00:10 GMT", at, 10s},
      {"Thu Jan  1 00:00:10 2026", at, 10s},
      {inTen, at + 20s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryDelay(c.value, c.now), c.delay) << c.value.value_or("(absent)");
  }
}

}  // namespace
}  // namespace kelto::qiv
