/*
 * Drives the voice client against a scripted server and checks which error code an answer ends in,
 * for a read through Get and a submission through Create or Train. A test queues replies with
 * server.script, calls the client, then inspects the result or the requests recorded in
 * server.seen. Server, session, fake clock and client come from the fixture, built anew for each
 * test, so an account binding made in one test does not reach the next. The last tests need no
 * server and call the JSON rules and the error table directly.
 */
#include "voices/client.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/document.h"
#include "json/writer.h"
#include "voices/failure.h"
#include "voices/fakes.h"

namespace kelto::voices {
namespace {

using namespace fakes;

// Create accepts only the preparation of exactly the request it sent, so these helpers derive both
// request and answer from sampleCreate. Changing one side alone would turn the valid cases into
// UPSTREAM_INVALID.
class Pipeline : public ClientTest {
 protected:
  Result<VoicePreparation> create() { return client.Create(ctx, kKey, sampleCreate()); }

  // A valid answer to `create`: its data, and the whole body.
  static json::Value preparationValue() {
    // The hash is taken over the whole serialized request, so a change to sampleCreate moves the
    // expected requestHash along with it.
    const std::string body = json::write(contracts::voiceCreateRequestValue(sampleCreate()));
    // The asset version must repeat the one in sampleCreate, and the default sample voice supplies
    // the generation 1, "prepared" and "postpaid" that Create looks for in the answer.
    return voicePreparationValue(
        {{kAssetId, "v1"}, "voice.train", contracts::RequestHash(body), sampleVoice()});
  }
  // Serves cases that set their own status or padding; cases that alter a member start from
  // preparationValue instead.
  static std::string preparation() { return data(preparationValue()); }
};

// The code a read (Get) and a submission (Create) give for the same answer.
TEST_F(Pipeline, MapsEveryAnswerByMethod) {
  // Kept as text so a case can build its own envelope around it. The opening {"data": is 8
  // characters and the closing brace 1, hence the 9 in the size cases: a voice of 400 bytes gets
  // 1048576 - 400 - 9 = 1048167 spaces.
  const std::string voice = json::write(ownedVoiceValue(sampleVoice()));
  std::string padded = preparation();
  // White space after the JSON value is allowed, so the padding changes nothing but the length.
  // One more space, added in the cases below, takes the body over the limit.
  padded.resize(1048576, ' ');
  // The two codes part where the outcome of a POST is in doubt: a 200 body that is too long, text
  // that is ambiguous or not JSON, or a server code outside the allowlist. A readable answer that
  // breaks the envelope or member rules is UPSTREAM_INVALID for both, and so are the 206 and the
  // 302, whatever their bodies. A 202 passes for the read but not for Create, whose path is not
  // the training one. The last two rows alter only a voice, so their submission is a plain valid
  // one.
  struct Case {
    std::string label;
    Reply read, submission;  // the same kind of answer for each
    // An empty code stands for success.
    std::string readCode, submissionCode;
  } cases[] = {
      {"valid", ok(ownedVoiceValue(sampleVoice())), {200, preparation()}, "", ""},
      {"body of exactly the limit",
       {200, std::string(R"({"data":)") + voice + "}" + std::string(1048576 - voice.size() - 9, ' ')},
       {200, padded},
       "",
       ""},
      {"body one byte over the limit",
       {200, std::string(R"({"data":)") + voice + "}" + std::string(1048577 - voice.size() - 9, ' ')},
       {200, padded + " "},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"data beside a null error",
       {200, R"({"data":)" + voice + R"(,"error":null})"},
       {200, R"({"data":)" + voice + R"(,"error":null})"},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"extra top-level member",
       {200, R"({"data":)" + voice + R"(,"requestId":"r"})"},
       {200, R"({"data":)" + voice + R"(,"requestId":"r"})"},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"data in another case",
       {200, R"({"Data":)" + voice + "}"},
       {200, R"({"Data":)" + voice + "}"},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"a member twice",
       {200, R"({"data":{"id":"a","id":"b"}})"},
       {200, R"({"data":{"id":"a","id":"b"}})"},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"names differing in case",
       {200, R"({"data":{"state":"a","State":"b"}})"},
       {200, R"({"data":{"state":"a","State":"b"}})"},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"not JSON",
       {503, "<html>busy</html>", {}, "text/html"},
       {503, "<html>busy</html>", {}, "text/html"},
       "UPSTREAM_INVALID",
       "SUBMISSION_UNCONFIRMED"},
      {"allowlisted code, server message dropped",
       {404, R"({"error":{"code":"VOICE_NOT_FOUND","message":"x","requestId":"r","retryable":true}})"},
       {404, R"({"error":{"code":"VOICE_NOT_FOUND","message":"x","requestId":"r","retryable":true}})"},
       "VOICE_NOT_FOUND",
       "VOICE_NOT_FOUND"},
      {"server's own SERVICE_UNAVAILABLE",
       {500, R"({"error":{"code":"SERVICE_UNAVAILABLE"}})"},
       {500, R"({"error":{"code":"SERVICE_UNAVAILABLE"}})"},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"server's own SUBMISSION_UNCONFIRMED",
       {200, R"({"error":{"code":"SUBMISSION_UNCONFIRMED"}})"},
       {200, R"({"error":{"code":"SUBMISSION_UNCONFIRMED"}})"},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"unlisted code",
       {409, R"({"error":{"code":"TASK_NOT_FOUND"}})"},
       {409, R"({"error":{"code":"TASK_NOT_FOUND"}})"},
       "SERVICE_UNAVAILABLE",
       "SUBMISSION_UNCONFIRMED"},
      {"null error alone",
       {500, R"({"error":null})"},
       {500, R"({"error":null})"},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"no envelope member", {200, "{}"}, {200, "{}"}, "UPSTREAM_INVALID", "UPSTREAM_INVALID"},
      {"array body", {200, "[1]"}, {200, "[1]"}, "UPSTREAM_INVALID", "UPSTREAM_INVALID"},
      {"202", {202, R"({"data":)" + voice + "}"}, {202, preparation()}, "", "UPSTREAM_INVALID"},
      {"206 with a body over the limit",
       {206, padded + " "},
       {206, padded + " "},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"302",
       {302, "{}", {{"Location", "/x"}}},
       {302, "{}", {{"Location", "/x"}}},
       "UPSTREAM_INVALID",
       "UPSTREAM_INVALID"},
      {"voice with a member it lacks", ok(with(ownedVoiceValue(sampleVoice()), "name", str("x"))),
       ok(with(preparationValue(), "extra", str("x"))), "UPSTREAM_INVALID", "UPSTREAM_INVALID"},
      {"voice member null",
       ok(with(ownedVoiceValue(sampleVoice()), "expiresAt", json::Value::null())),
       {200, preparation()},
       "UPSTREAM_INVALID",
       ""},
      {"voice member of the wrong type",
       ok(with(ownedVoiceValue(sampleVoice()), "generation", str("1"))),
       {200, preparation()},
       "UPSTREAM_INVALID",
       ""},
  };
  // One client serves all cases, which works because the session's identity stays the same
  // throughout. Each reply is queued just before the call that uses it up, so a case that fails
  // does not shift the replies of the next.
  for (const auto& c : cases) {
    server.script({c.read});
    auto got = client.Get(ctx, kVoiceId);
    EXPECT_EQ(got ? "" : got.error().code, c.readCode) << c.label;
    server.script({c.submission});
    auto made = create();
    EXPECT_EQ(made ? "" : made.error().code, c.submissionCode) << c.label;
  }
}

// The reply carries a message, a request id and a true retry flag, and none of them may reach the
// user: message and flag come from the client's own row.
TEST_F(Pipeline, KeepsOnlyTheCodeOfTheServersError) {
  server.script(
      {{404, R"({"error":{"code":"VOICE_NOT_FOUND","message":"x","requestId":"r","retryable":true}})"}});
  auto got = client.Get(ctx, kVoiceId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "该音色不存在或不属于当前账号");
  // The server said true; the VOICE_NOT_FOUND row says false and wins.
  EXPECT_FALSE(got.error().retryable);
  EXPECT_EQ(got.error().requestId, "");
}

// Train posts to kTrainingTasksPath, the one path where 202 counts as success. The 203 shows that
// the exception covers that status alone and not other 2xx answers.
TEST_F(Pipeline, TrainingTasksMayBeAccepted) {
  // The expiry is counted from the fake clock, so the quote does not age with real time.
  const VoiceTrainingQuote quote = sampleTrainingQuote(clock.at);
  server.script({{202, data(sampleTask())}});
  EXPECT_TRUE(client.Train(ctx, kVoiceId, "train", kKey, quote));
  server.script({{203, data(sampleTask())}});
  auto other = client.Train(ctx, kVoiceId, "train", kKey, quote);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "UPSTREAM_INVALID");
}

TEST_F(Pipeline, NoAnswer) {
  // Only the address outlives the inner block. The server behind it is destroyed there, so
  // requests to it get no answer at all, unlike the scripted failures above.
  std::string gone;
  {
    ScriptedServer temporary;
    gone = temporary.base();
  }
  Client offline(configFor(gone), session, noEnvironment());
  // A lost read changed nothing, so it is reported as a plain retryable outage.
  auto got = offline.Get(ctx, kVoiceId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "SERVICE_UNAVAILABLE");
  EXPECT_TRUE(got.error().retryable);
  // The same silence after a POST leaves open whether the preparation was saved, so the user is
  // told to resume with the original body and key.
  auto made = offline.Create(ctx, kKey, sampleCreate());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "SUBMISSION_UNCONFIRMED");
  EXPECT_EQ(made.error().message,
            "提交结果未确认，请沿用原正文（训练使用原报价）和原幂等键恢复；不要准备新代次");
}

TEST_F(Pipeline, SendsTheProtocolHeaders) {
  // The base address ends in two extra slashes; the targets checked below must still start with a
  // single one.
  Client slashed(configFor(server.base() + "//"), session, noEnvironment());
  // Replies are used in order: the first answers Create, the second Get.
  server.script({{200, preparation()}, ok(ownedVoiceValue(sampleVoice()))});
  ASSERT_TRUE(slashed.Create(ctx, kKey, sampleCreate()));
  ASSERT_TRUE(slashed.Get(ctx, kVoiceId));
  auto seen = server.seen();
  // An ASSERT, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/voices");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/voices/" + kVoiceId);
  // A read has neither key nor body, so both headers must be absent, not merely empty.
  EXPECT_FALSE(seen[1].headers.contains("Idempotency-Key"));
  EXPECT_FALSE(seen[1].headers.contains("Content-Type"));
  for (const auto& s : seen) {
    EXPECT_EQ(s.header("Authorization"), "Bearer access-token-1");
    EXPECT_EQ(s.header("Accept"), "application/json");
    EXPECT_EQ(s.header("X-Kelto-Protocol"), "1");
  }
}

TEST_F(Pipeline, BindsTheFirstAccountAndRefusesOtherApplications) {
  server.script({{503, "{}"}, ok(ownedVoiceValue(sampleVoice()))});
  ASSERT_FALSE(client.Get(ctx, kVoiceId));  // the binding holds even when the first request fails
  ASSERT_TRUE(client.Get(ctx, kVoiceId));
  // The client holds a reference to the session, so this change is seen by its next request and
  // clashes with the account already bound.
  session.identity.identityId = "identity-2";
  auto other = client.Get(ctx, kVoiceId);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(server.seen().size(), 2u) << "nothing sent for another account";

  // A new client has no account bound yet, so this refusal can come only from the application id.
  // It gives AUTH_EXPIRED, not the mismatch code, and the server's count stays at 2.
  FakeSession odd;
  odd.identity.appId = "app-other";
  Client c(configFor(server.base()), odd, noEnvironment());
  auto refused = c.Create(ctx, kKey, sampleCreate());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "AUTH_EXPIRED");
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST(VoiceJson, NestingAndDuplicatesAreAmbiguous) {
  // An empty array enclosed by `depth` containers, the top-level object counted.
  const auto nested = [](int depth) {
    // The top-level object is one of the containers, so depth 16 gives 15 enclosing arrays around
    // the empty one, and depth 1 gives {"data":[]}.
    const auto inner = static_cast<std::size_t>(depth - 1);
    return R"({"data":)" + std::string(inner, '[') + "[]" + std::string(inner, ']') + "}";
  };
  EXPECT_TRUE(unambiguousJSON(nested(16)));   // the value inside 16 containers, the top-level one counted
  EXPECT_FALSE(unambiguousJSON(nested(17)));  // even an empty one
  // Both names become "a" once lower-cased, so they count as a duplicate.
  EXPECT_FALSE(unambiguousJSON(R"({"a":1,"A":2})"));
  EXPECT_FALSE(unambiguousJSON(R"({"a":1} x)"));
  // Names need to be unique only within one object; "b" in two sibling objects is fine.
  EXPECT_TRUE(unambiguousJSON(R"({"a":{"b":1},"c":{"b":1}})"));
}

TEST(VoiceJson, MemberRulesPerKind) {
  const json::Value voice = ownedVoiceValue(sampleVoice());
  const std::string v = json::write(voice);
  const json::Value quote = trainingQuoteValue(sampleTrainingQuote(test::FakeClock{}.at));
  const json::Value preview = voicePreviewValue(samplePreview());
  json::Value manyLines = quote;
  // The sample quote has 2 lines, so 63 copies of the first are added to reach 65. Every copy has
  // valid members, which leaves the count as the only ground for refusal.
  for (auto& m : manyLines.members()) {
    if (m.name != "lines") continue;
    while (m.value.items().size() < 65) m.value.push(m.value.items()[0]);
  }
  // These rules look at member names, nesting, nulls and list sizes, not at whether a value makes
  // sense: a preparation with requestHash "h" passes. Names match by exact case, so
  // "remainingtrainings" is refused while "remainingTrainings" is an optional member. Other
  // optional members shown here are a voice's expiresAt, a preview's output and taskId, and a
  // task's errorCode.
  struct Case {
    Kind kind;
    std::string data;
    bool ok;
  } cases[] = {
      {Kind::OwnedVoice, v, true},
      {Kind::OwnedVoice,
       json::write(with(with(voice, "remainingTrainings", json::Value::number("2")), "expiresAt",
                        str("2027-01-01T00:00:00Z"))),
       true},
      {Kind::OwnedVoice, json::write(without(voice, "source")), false},
      {Kind::OwnedVoice, json::write(with(voice, "remainingtrainings", json::Value::number("2"))), false},
      {Kind::OwnedVoiceList, R"({"items":[],"nextCursor":""})", true},
      {Kind::OwnedVoiceList, R"({"items":[)" + v + R"(],"nextCursor":""})", true},
      {Kind::OwnedVoiceList, R"({"items":[{"id":"x"}],"nextCursor":""})", false},
      {Kind::OwnedVoiceList, R"({"items":{},"nextCursor":""})", false},
      {Kind::OwnedVoiceList, R"({"items":[]})", false},
      {Kind::VoicePreparation,
       R"({"asset":{"id":"a","versionId":"v"},"operation":"o","requestHash":"h","voice":)" + v + "}", true},
      {Kind::VoicePreparation, R"({"asset":{"id":"a"},"operation":"o","requestHash":"h","voice":)" + v + "}",
       false},
      {Kind::VoicePreparation,
       R"({"asset":{"id":"a","versionId":"v"},"operation":"o","requestHash":"h","voice":{}})", false},
      {Kind::VoicePreview, json::write(preview), true},
      {Kind::VoicePreview, json::write(without(without(preview, "output"), "taskId")), true},
      {Kind::VoicePreview,
       json::write(with(preview, "output", json::parse(R"({"assetId":"a","outputId":"o"})").value())), false},
      {Kind::VoicePreview, json::write(with(preview, "taskId", json::Value::null())), false},
      {Kind::VoiceTrainingQuote, json::write(quote), true},
      {Kind::VoiceTrainingQuote, json::write(without(quote, "sample")), false},
      {Kind::VoiceTrainingQuote, json::write(with(quote, "voice", json::parse(R"({"id":"v"})").value())),
       false},
      {Kind::VoiceTrainingQuote, json::write(with(quote, "lines", json::Value::array())), false},
      {Kind::VoiceTrainingQuote, json::write(manyLines), false},
      {Kind::VoiceTrainingQuote,
       json::write(with(quote, "estimatedPoints", json::parse(R"({"numerator":"1"})").value())), false},
      {Kind::Task, json::write(sampleTask()), true},
      {Kind::Task, json::write(with(sampleTask(), "errorCode", str("E"))), true},
      {Kind::Task, json::write(with(sampleTask(), "priority", str("high"))), false},
      {Kind::Task, json::write(without(sampleTask(), "quoteId")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(responseFields(json::parse(c.data).value(), c.kind), c.ok) << c.data;
}

TEST(VoiceFailure, PassesOnOnlyTheAllowlist) {
  // The first and last names are the two ends of the range serverCode searches.
  for (std::string_view code :
       {"AUTH_REQUIRED", "VOICE_GENERATION_MISMATCH", "DATABASE_UNAVAILABLE", "QIV_AUTH_DENIED"})
    EXPECT_TRUE(serverCode(code)) << code;
  for (std::string_view code :
       {"SERVICE_UNAVAILABLE", "UPSTREAM_INVALID", "SUBMISSION_UNCONFIRMED", "TASK_NOT_FOUND"})
    EXPECT_FALSE(serverCode(code)) << code;
  EXPECT_TRUE(failure(Code::CapacityExceeded).retryable);
  // Different codes may share one message, so a message alone does not identify a code.
  EXPECT_EQ(failure(Code::PriceExpired).message, failure(Code::ModelNotFound).message);
}

}  // namespace
}  // namespace kelto::voices
