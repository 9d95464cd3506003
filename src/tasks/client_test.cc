/*
 * Runs a real Client against a scripted HTTP server and a fake session, then checks the error code
 * the caller gets and what the server recorded. A test scripts its replies first, calls the client
 * next and reads server.seen() last. The early tests cover the mapping of answers and connection
 * failures, the middle ones the headers, the account binding and the session's errors. The last
 * two call retryAfter and requiredResponseFields directly with tables of values, without a server.
 */
#include "tasks/client.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tasks/fakes.h"

namespace kelto::tasks {
namespace {

using namespace fakes;

class Pipeline : public ClientTest {};

// The code a plain request (Get) and a submission (Create) give for the same answer.
TEST_F(Pipeline, MapsEveryAnswerByTheSubmissionFlag) {
  // Blanks after a JSON value are legal, so `padded` is the same valid answer at exactly 1048576
  // bytes. The row that appends one more blank differs from it only in length, which pins the
  // limit to the byte.
  const std::string task = data(sampleTask());
  std::string padded = task;
  padded.resize(1048576, ' ');
  struct Case {
    std::string label;
    Reply reply;
    // The codes expected from Get and from Create; an empty string means the call must succeed.
    // Allowlisted server codes are the same in both columns, because the server then gave a
    // definite refusal. The other failures differ: Create turns them all into
    // SUBMISSION_UNCONFIRMED.
    std::string plain, submission;
  } cases[] = {
      {"valid task", {200, task}, "", ""},
      {"extra top-level member",
       {200, R"({"requestId":"r","data":)" + json::write(sampleTask()) + "}"},
       "",
       ""},
      {"envelope names in another case", {200, R"({"DATA":)" + json::write(sampleTask()) + "}"}, "", ""},
      {"body of exactly the limit", {200, padded}, "", ""},
      {"body one byte over the limit", {200, padded + " "}, "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"allowlisted code, server message and request id dropped",
       {404, R"({"error":{"code":"TASK_NOT_FOUND","message":"x","requestId":"r","retryable":true}})"},
       "TASK_NOT_FOUND",
       "TASK_NOT_FOUND"},
      {"allowlisted code on a 200",
       {200, R"({"error":{"code":"QUOTE_EXPIRED"}})"},
       "QUOTE_EXPIRED",
       "QUOTE_EXPIRED"},
      {"allowlisted code beside data",
       {200, R"({"data":{},"error":{"code":"QUOTE_CLAIMED"}})"},
       "QUOTE_CLAIMED",
       "QUOTE_CLAIMED"},
      {"server's own SERVICE_UNAVAILABLE is not taken",
       {200, R"({"error":{"code":"SERVICE_UNAVAILABLE"}})"},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"unknown code on a 503",
       {503, R"({"error":{"code":"CAPACITY_EXCEEDED"}})"},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"500 with an empty object", {500, "{}"}, "SERVICE_UNAVAILABLE", "SUBMISSION_UNCONFIRMED"},
      {"error member of the wrong shape",
       {400, R"({"error":{"code":5}})"},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"503 with an HTML page",
       {503, "<html>busy</html>", {}, "text/html"},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"302 with no body",
       {302, "", {{"Location", "/elsewhere"}}},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"302 with an empty object",
       {302, "{}", {{"Location", "/elsewhere"}}},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"null body", {200, "null"}, "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"array body", {200, "[1]"}, "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"no data", {200, "{}"}, "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"null data", {200, R"({"data":null})"}, "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"task without cancelRequested", ok(without(sampleTask(), "cancelRequested")), "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"cancelRequested as a string", ok(with(sampleTask(), "cancelRequested", str("false"))),
       "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED"},
      {"errorCode null", ok(with(sampleTask(), "errorCode", json::Value::null())), "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"member the record lacks", ok(with(sampleTask(), "priority", str("high"))), "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"member of the wrong type", ok(with(sampleTask(), "id", json::Value::number("1"))), "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
  };
  for (const auto& c : cases) {
    // One scripted reply serves both calls below, so Get and Create are judged on the identical
    // answer.
    server.script({c.reply});
    auto got = client.Get(ctx, kTaskId);
    EXPECT_EQ(got ? "" : got.error().code, c.plain) << c.label;
    auto made = client.Create(ctx, kQuoteId, kKey);
    EXPECT_EQ(made ? "" : made.error().code, c.submission) << c.label;
  }
}

// The answer carries its own message, request id and retryable=true. None may come through: the
// message and the false flag are those of the TASK_NOT_FOUND row in the client's table, and the
// request id stays empty.
TEST_F(Pipeline, ServerErrorKeepsOnlyTheCode) {
  server.script(
      {{404, R"({"error":{"code":"TASK_NOT_FOUND","message":"x","requestId":"r","retryable":true}})"}});
  auto got = client.Get(ctx, kTaskId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "任务或报价不存在，或当前账号不可访问");
  EXPECT_FALSE(got.error().retryable);
  EXPECT_EQ(got.error().requestId, "");
}

TEST_F(Pipeline, NoAnswer) {
  // Nothing listens on the port of a server that has gone away.
  std::string gone;
  {
    ScriptedServer temporary;
    gone = temporary.base();
  }
  // The temporary server is destroyed by now, so this base address refuses connections. Get
  // reports that as retryable, while Create can't tell the user that no task exists and reports
  // the doubtful outcome instead.
  Client offline(configFor(gone), session, noEnvironment());
  auto got = offline.Get(ctx, kTaskId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "SERVICE_UNAVAILABLE");
  EXPECT_TRUE(got.error().retryable);
  auto made = offline.Create(ctx, kQuoteId, kKey);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "SUBMISSION_UNCONFIRMED");

  // A cancelled run: the plain request was interrupted, the submission stays unconfirmed.
  ctx.cancel();
  // A valid reply is scripted although none should be used: a request that slipped out after the
  // cancellation would succeed and show up in seen(), failing the checks below.
  server.script({ok(sampleTask())});
  got = client.Get(ctx, kTaskId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "WAIT_INTERRUPTED");
  made = client.Create(ctx, kQuoteId, kKey);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "SUBMISSION_UNCONFIRMED");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Pipeline, SendsTheProtocolHeaders) {
  // The base address ends in two extra slashes. The targets checked below start with a single one,
  // so the client must drop them before it appends "/v1/...".
  Client slashed(configFor(server.base() + "//"), session, noEnvironment());
  server.script({ok(sampleTask())});
  ASSERT_TRUE(slashed.Create(ctx, kQuoteId, kKey));
  ASSERT_TRUE(slashed.Get(ctx, kTaskId));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/tasks");
  // The body holds the quote id alone; the idempotency key travels in its header and must not
  // appear here.
  EXPECT_EQ(seen[0].body, R"({"quoteId":")" + kQuoteId + R"("})");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/tasks/" + kTaskId);
  // Get has neither key nor body, so both headers must be absent, not merely empty.
  EXPECT_FALSE(seen[1].headers.contains("Idempotency-Key"));
  EXPECT_FALSE(seen[1].headers.contains("Content-Type"));
  for (const Seen& s : seen) {
    EXPECT_EQ(s.header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(s.header("Accept"), "application/json");
    EXPECT_EQ(s.header("X-Kelto-Protocol"), "1");
  }
}

TEST_F(Pipeline, BindsTheFirstAccount) {
  // The binding holds even when the first request fails.
  server.script({{503, "{}"}, ok(sampleTask())});
  ASSERT_FALSE(client.Get(ctx, kTaskId));
  ASSERT_TRUE(client.Get(ctx, kTaskId));

  // Each round changes one of the two ids that make up an account. The client binds to that
  // changed identity, and the later switch to session.identity differs from it in just this one
  // field, so either id alone must be enough to cause a mismatch.
  for (auto change : std::initializer_list<std::function<void(auth::Identity&)>>{
           [](auth::Identity& id) { id.identityId = "identity-2"; },
           [](auth::Identity& id) { id.globalUserId = "global-2"; }}) {
    FakeSession other;
    change(other.identity);
    Client c(configFor(server.base()), other, noEnvironment());
    server.script({ok(sampleTask())});
    ASSERT_TRUE(c.Get(ctx, kTaskId));
    change(other.identity);  // unchanged: the same account again
    ASSERT_TRUE(c.Get(ctx, kTaskId));
    // From here the session reports a different account than the one bound by the first Get. Three
    // calls are made in the round but only two may reach the server; the count also relies on
    // script() starting a new record, since earlier requests went to the same server.
    other.identity = session.identity;
    auto got = c.Get(ctx, kTaskId);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "AUTH_ACCOUNT_MISMATCH");
    EXPECT_EQ(server.seen().size(), 2u) << "nothing sent for another account";
  }

  // Another session family of the same account is the same account.
  session.identity.sessionFamilyId = "family-2";
  // Only the session family differs from the identity `client` was bound to, so the request must
  // pass: the binding must not compare that field.
  EXPECT_TRUE(client.Get(ctx, kTaskId));
}

TEST_F(Pipeline, RefusesIdentitiesOfOtherApplications) {
  server.script({ok(sampleTask())});
  // A foreign application id, an empty identity id and an empty global user id are each refused.
  // Create is used on purpose of the code check: since the identity is examined before the
  // exchange, the result is AUTH_EXPIRED and not SUBMISSION_UNCONFIRMED.
  for (auto change : std::initializer_list<std::function<void(auth::Identity&)>>{
           [](auth::Identity& id) { id.appId = "app-other"; },
           [](auth::Identity& id) { id.identityId.clear(); },
           [](auth::Identity& id) { id.globalUserId.clear(); }}) {
    FakeSession odd;
    change(odd.identity);
    Client c(configFor(server.base()), odd, noEnvironment());
    auto got = c.Create(ctx, kQuoteId, kKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "AUTH_EXPIRED");
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Pipeline, SessionErrorsComeBackUnchanged) {
  FakeSession refusing;
  // AUTH_LOCKED has no row in the client's own table, so neither its code nor its message could be
  // rebuilt there; the session's error has to be handed on as it is.
  refusing.refusal = Error{"AUTH_LOCKED", "x", "", true};
  Client c(configFor(server.base()), refusing, noEnvironment());
  auto got = c.Get(ctx, kTaskId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "AUTH_LOCKED");
  EXPECT_EQ(got.error().message, "x");
}

TEST(RetryAfter, SecondsOrHttpDateWithinADay) {
  // A fixed `now` makes the date rows exact: 08:50:07 is 30 seconds after 08:49:37, in each of the
  // three HTTP date forms. The same time on the next day gives 86400, and one second more gives 0,
  // matching the limit for plain seconds. The 23-digit number must give 0 too, not a wrapped or
  // clamped value.
  const platform::Time now = *platform::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string value;
    long long seconds;
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {"86400", 86400},
      {"86401", 0},
      {"99999999999999999999999", 0},
      {"-1", 0},
      {"+5", 0},
      {" 5", 0},
      {"1.5", 0},
      {"", 0},
      {"soon", 0},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30},
      {"Sun Nov  6 08:50:07 1994", 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:36 GMT", 0},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 86400},
      {"Mon, 07 Nov 1994 08:49:38 GMT", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.value, now).count(), c.seconds) << c.value;
}

// Many accepted rows are far from complete records, such as a task without an id, because missing
// members of that sort are left to other checks. Names must match exactly here, so
// "CancelRequested" fails, although the envelope's "DATA" is accepted in the pipeline test. List
// items follow rules of their own: {"id":"x"} fails in a task list for lack of cancelRequested. A
// null `items` passes for a task list but not for an output list.
TEST(RequiredResponseFields, MemberRulesPerKind) {
  const std::string task = json::write(sampleTask());
  struct Case {
    Kind kind;
    std::string data;
    bool ok;
  } cases[] = {
      {Kind::Task, task, true},
      {Kind::Task, R"({"cancelRequested":true,"errorCode":"E"})", true},
      {Kind::Task, R"({"cancelRequested": false })", true},
      {Kind::Task, R"({"cancelRequested":"false"})", false},
      {Kind::Task, R"({"cancelRequested":0})", false},
      {Kind::Task, R"({"CancelRequested":true})", false},
      {Kind::Task, R"({"cancelRequested":true,"errorCode":null})", false},
      {Kind::Task, "null", false},
      {Kind::Task, "[]", false},
      {Kind::TaskList, R"({"items":[],"nextCursor":""})", true},
      {Kind::TaskList, R"({"items":null,"nextCursor":""})", true},
      {Kind::TaskList, R"({"items":[)" + task + R"(],"nextCursor":""})", true},
      {Kind::TaskList, R"({"items":[{"id":"x"}],"nextCursor":""})", false},
      {Kind::TaskList, R"({"items":[null],"nextCursor":""})", false},
      {Kind::TaskList, R"({"nextCursor":""})", false},
      {Kind::TaskList, R"({"items":[],"nextCursor":null})", false},
      {Kind::TaskList, R"({"items":[]})", false},
      {Kind::TaskList, R"({"items":{},"nextCursor":""})", false},
      {Kind::TaskOutputList, R"({"items":[]})", true},
      {Kind::TaskOutputList, R"({"items":[{"id":"o","ordinal":1}]})", true},
      {Kind::TaskOutputList, R"({"items":[{"id":"o","assetId":null}]})", false},
      {Kind::TaskOutputList, R"({"items":[1]})", false},
      {Kind::TaskOutputList, R"({"items":null})", false},
      {Kind::TaskOutputList, R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredResponseFields(c.data, c.kind), c.ok) << c.data;
}

}  // namespace
}  // namespace kelto::tasks
