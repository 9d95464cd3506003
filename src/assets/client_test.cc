/*
 * Drives the client's Get, Delete, List and Register against a scripted service and checks both
 * sides: the request that goes out and the value or error code that comes back. A round queues
 * answers with server_.script(), calls the client, then reads the recorded requests through
 * seen(). Scripting again starts that record anew, so seen() speaks of the calls since the last
 * script(). An empty record proves that the client refused an input by itself. Many of the bad
 * answers are a good one with a single member changed, so that only this member can cause the
 * refusal.
 */
#include "assets/client.h"

#include <gmock/gmock.h>

#include "assets/fakes.h"

namespace kelto::assets {
namespace {

using fakes::kAssetId;
using fakes::ok;
using fakes::refused;
using fakes::sampleAsset;
using test::str;
using test::with;
using test::without;

class ClientTest : public fakes::AssetsTest {};

TEST_F(ClientTest, GetSendsTheUsersRequestAndReadsTheAsset) {
  server_.script({ok(sampleAsset())});
  auto a = client_.Get(ctx_, kAssetId);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->id, kAssetId);
  EXPECT_EQ(a->size, 11);
  // Comparing the written JSON covers every member and their order at once; sampleAsset() has no
  // checksum, so none may be written for it.
  EXPECT_EQ(json::write(assetValue(*a)), json::write(sampleAsset()));
  // A checksum, when the service gives one, is kept and written first.
  const json::Value checked = with(sampleAsset(), "checksumSha256", str(fakes::checksumOf("x")));
  server_.script({ok(checked)});
  a = client_.Get(ctx_, kAssetId);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // The expected text is spliced: substr(1) drops the sample's opening brace, and a new brace with
  // the checksum member takes its place.
  EXPECT_EQ(json::write(assetValue(*a)),
            "{\"checksumSha256\":\"" + fakes::checksumOf("x") + "\"," + json::write(sampleAsset()).substr(1));
  server_.script({ok(sampleAsset())});
  (void)client_.Get(ctx_, kAssetId);
  const auto s = seen();
  ASSERT_EQ(s.size(), 1U);
  EXPECT_EQ(s[0].method, "GET");
  EXPECT_EQ(s[0].target, "/v1/assets/" + kAssetId);
  EXPECT_EQ(s[0].header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(s[0].header("Accept"), "application/json");
  EXPECT_EQ(s[0].header("X-Kelto-Protocol"), "1");
}

TEST_F(ClientTest, MalformedIdsAreRefusedBeforeAnyRequest) {
  // In turn: upper-case hex digits, 31 digits instead of 32, no "ast_" prefix, nothing at all, and
  // a slash that would add a segment to the request's path.
  for (const std::string& id :
       std::vector<std::string>{"ast_0123456789ABCDEF0123456789abcdef", "ast_0123456789abcdef0123456789abcde",
                                "0123456789abcdef0123456789abcdef", "", "ast_" + test::kHex + "/x"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(client_.Get(ctx_, id).error().code, "INPUT_INVALID");
    EXPECT_EQ(client_.Delete(ctx_, id).error().code, "INPUT_INVALID");
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, AnswersMapToTheClientsTable) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::string code;
  };
  // An error in the body counts whatever the status: ASSET_IN_USE is passed on even with 200. A
  // code the client does not list, or a failing status without an error, becomes
  // SERVICE_UNAVAILABLE. A 200 whose data cannot be accepted becomes UPSTREAM_INVALID, and that
  // includes 9223372036854775807, which still fits a signed 64-bit integer.
  const std::vector<Case> cases = {
      {"passed-on code", refused(404, "ASSET_NOT_FOUND"), "ASSET_NOT_FOUND"},
      {"code outside the list", refused(400, "SOMETHING_ELSE"), "SERVICE_UNAVAILABLE"},
      {"error without status", refused(200, "ASSET_IN_USE"), "ASSET_IN_USE"},
      {"non-2xx without error", {500, R"({"data":null})"}, "SERVICE_UNAVAILABLE"},
      {"not JSON", {200, "<html>"}, "UPSTREAM_INVALID"},
      {"undeclared data member", ok(with(sampleAsset(), "extra", str("x"))), "UPSTREAM_INVALID"},
      {"missing data", {200, R"({"other":1})"}, "UPSTREAM_INVALID"},
      {"member of the wrong type", ok(with(sampleAsset(), "size", str("11"))), "UPSTREAM_INVALID"},
      {"largest size", ok(with(sampleAsset(), "size", json::Value::number("9223372036854775807"))),
       "UPSTREAM_INVALID"},
      {"another asset", ok(sampleAsset("ast_" + std::string(32, 'f'))), "UPSTREAM_INVALID"},
      {"not ready", ok(sampleAsset(kAssetId, "deleted")), "UPSTREAM_INVALID"},
      {"no creation time", ok(without(sampleAsset(), "createdAt")), "UPSTREAM_INVALID"},
      {"a checksum that is no SHA-256", ok(with(sampleAsset(), "checksumSha256", str("AAAA"))),
       "UPSTREAM_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script({c.reply});
    const auto a = client_.Get(ctx_, kAssetId);
    // Stops here on an unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code, c.code);
    // The server's own text and request id never reach the user.
    EXPECT_EQ(a.error().requestId, "");
    EXPECT_NE(a.error().message, "server text");
  }
  server_.script({refused(404, "ASSET_NOT_FOUND")});
  // The message is the client's own text for the code.
  EXPECT_EQ(client_.Get(ctx_, kAssetId).error().message, "素材不存在或当前用户不可访问");
  // Other members beside data and names in another letter case are accepted.
  server_.script(
      {{200, R"({"data":{"ID":")" + kAssetId + R"(","contentType":"a/b","createdAt":"2026-01-02T03:04:05Z",
    "etag":"e","key":"k","namespace":"ns","size":1,"state":"ready","versionId":"v"},"trace":1})"}});
  // The tolerance ends at the data object: "trace" beside it passes, while "extra" inside it was
  // refused above.
  EXPECT_TRUE(client_.Get(ctx_, kAssetId).has_value());
}

TEST_F(ClientTest, DeleteWantsTheDeletedState) {
  server_.script({ok(sampleAsset(kAssetId, "deleted"))});
  auto a = client_.Delete(ctx_, kAssetId);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->state, "deleted");
  EXPECT_EQ(seen().at(0).method, "DELETE");
  EXPECT_EQ(seen().at(0).body, "");

  // The states mirror each other: Delete refuses an asset that is still "ready", just as Get
  // refuses one that is "deleted".
  server_.script({ok(sampleAsset())});
  EXPECT_EQ(client_.Delete(ctx_, kAssetId).error().code, "UPSTREAM_INVALID");
  server_.script({refused(409, "ASSET_DELETION_PENDING")});
  const auto pending = client_.Delete(ctx_, kAssetId);
  EXPECT_EQ(pending.error().code, "ASSET_DELETION_PENDING");
  EXPECT_TRUE(pending.error().retryable);
}

// Builds the data of a List answer. The cursor is written even when empty, so a test for a missing
// member has to take it out with without().
json::Value page(std::vector<json::Value> items, std::string next = "") {
  json::Value list = json::Value::array();
  for (auto& i : items) list.push(std::move(i));
  json::Value v = json::Value::object();
  v.add("items", std::move(list)).add("nextCursor", str(std::move(next)));
  return v;
}

TEST_F(ClientTest, ListAsksForAPageAndChecksIt) {
  // The ids differ in their last digit alone, which makes their order plain: a1 < a2 < a3.
  const std::string a1 = "ast_" + std::string(31, '0') + "1";
  const std::string a2 = "ast_" + std::string(31, '0') + "2";
  const std::string a3 = "ast_" + std::string(31, '0') + "3";
  server_.script({ok(page({sampleAsset(a2), sampleAsset(a3)}, a3))});
  auto l = client_.List(ctx_, a1, 2);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_EQ(l->items.size(), 2U);
  EXPECT_EQ(l->nextCursor, a3);
  EXPECT_EQ(seen().at(0).target, "/v1/assets?after=" + a1 + "&limit=2");

  server_.script({ok(page({}))});
  ASSERT_TRUE(client_.List(ctx_, "", 20).has_value());
  // An empty cursor leaves "after" out of the query instead of sending it without a value.
  EXPECT_EQ(seen().at(0).target, "/v1/assets?limit=20");

  for (const int limit : {0, 101}) EXPECT_EQ(client_.List(ctx_, "", limit).error().code, "INPUT_INVALID");
  EXPECT_EQ(client_.List(ctx_, "ast_x", 5).error().code, "INPUT_INVALID");

  // Each answer is wrong for the call below, which asks for one item after a1. The last one names
  // a next cursor although it has no items.
  const std::vector<json::Value> bad = {
      page({sampleAsset(a2), sampleAsset(a3)}),  // more than the limit of 1
      page({sampleAsset(a1)}),                   // not after the cursor
      with(page({}), "items", json::Value::null()),
      without(page({}), "items"),
      page({}, "cursor"),
  };
  for (const auto& answer : bad) {
    SCOPED_TRACE(json::write(answer));
    server_.script({ok(answer)});
    EXPECT_EQ(client_.List(ctx_, a1, 1).error().code, "UPSTREAM_INVALID");
  }
  // Two items are within the limit of 5 and there is no cursor to violate, so the descending
  // order, a3 before a2, is what gets refused.
  server_.script({ok(page({sampleAsset(a3), sampleAsset(a2)}))});
  EXPECT_EQ(client_.List(ctx_, "", 5).error().code, "UPSTREAM_INVALID");
}

// Agrees with sampleAsset() in version, size and content type, and with the session in app and
// owner, so Register accepts it unchanged. Tests then alter one thing at a time.
qiv::Object storedObject() {
  return qiv::Object{.namespace_ = "ns",
                     .key = "samples/voice.wav",
                     .version_id = "v1",
                     .size = 11,
                     .checksum_sha256 = "",
                     .content_type = "audio/wav",
                     .etag = "\"e1\"",
                     .app_id = "app-test",
                     .owner_type = "user",
                     .owner_id = "global-1"};
}

TEST_F(ClientTest, RegisterSendsTheReferenceAndChecksTheAnswer) {
  server_.script({ok(sampleAsset())});
  auto a = client_.Register(ctx_, storedObject());
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(seen().at(0).method, "POST");
  EXPECT_EQ(seen().at(0).target, "/v1/assets");
  // Only the reference is sent. Size, content type and owner stay out of the body; the first two
  // are compared with the answer instead.
  EXPECT_EQ(seen().at(0).body, R"({"key":"samples/voice.wav","namespace":"ns","versionId":"v1"})");
  EXPECT_EQ(seen().at(0).header("Idempotency-Key"), "");

  // Each answer is a well-formed asset that contradicts the stored object in one member, so it is
  // the comparison with the object that fails and not the parsing.
  for (const auto& [member, value] :
       std::vector<std::pair<std::string, json::Value>>{{"versionId", str("v2")},
                                                        {"size", json::Value::number("12")},
                                                        {"contentType", str("audio/mpeg")}}) {
    SCOPED_TRACE(member);
    server_.script({ok(with(sampleAsset(), member, value))});
    EXPECT_EQ(client_.Register(ctx_, storedObject()).error().code, "UPSTREAM_INVALID");
  }
}

TEST_F(ClientTest, RegisterRefusesAnotherOwnersObjectBeforeAsking) {
  // App, owner type and owner id must all match the session; a difference in any one of them is
  // enough to refuse.
  for (auto change : std::vector<std::function<void(qiv::Object&)>>{
           [](qiv::Object& o) { o.owner_id = "global-2"; }, [](qiv::Object& o) { o.owner_type = "org"; },
           [](qiv::Object& o) { o.app_id = "app-other"; }}) {
    EXPECT_EQ(client_.Register(ctx_, test::changed(storedObject(), change)).error().code,
              "AUTH_ACCOUNT_MISMATCH");
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(ClientTest, OneAccountPerClient) {
  server_.script({ok(sampleAsset())});
  ASSERT_TRUE(client_.Get(ctx_, kAssetId).has_value());
  // The client keeps to the account of its first call. The count of 1 below shows that the second
  // Get was refused without a request.
  session_.identity.globalUserId = "global-2";
  EXPECT_EQ(client_.Get(ctx_, kAssetId).error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(seen().size(), 1U);

  test::FakeSession other;
  other.identity.appId = "app-other";
  // This client has no earlier account to differ from. Its configuration says app-test while the
  // session belongs to app-other, and that gives AUTH_EXPIRED rather than a mismatch.
  Client fresh(config::Public{server_.base(), "https://corvane.example", "app-test", "ns"}, other, bytes_,
               [](std::string_view) { return std::string(); });
  EXPECT_EQ(fresh.Get(ctx_, kAssetId).error().code, "AUTH_EXPIRED");
}

}  // namespace
}  // namespace kelto::assets
