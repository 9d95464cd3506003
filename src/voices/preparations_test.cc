/*
 * Tests the voice checks directly, and the client calls against a scripted server that records the
 * requests it sees. Most tests are tables: a case starts from a valid record or answer, departs
 * from it in one respect and states whether the result must be accepted. Refused arguments are
 * told from refused answers by the recorded requests, as the former must leave no trace on the
 * server.
 */
#include "voices/preparations.h"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "voices/fakes.h"

namespace kelto::voices {
namespace {

using namespace fakes;

using Change = std::function<void(OwnedVoice&)>;

// Each case alters one field of a valid sample, so a failing label points at one rule. The
// upper-case id still has 32 hexadecimal digits, which leaves letter case as the sole reason to
// refuse it.
TEST(Voices, ValueRules) {
  struct Case {
    std::string label;
    Change change;
    bool ok;
  } cases[] = {
      {"sample", [](OwnedVoice&) {}, true},
      {"generation 0", [](OwnedVoice& v) { v.generation = 0; }, true},
      {"negative generation", [](OwnedVoice& v) { v.generation = -1; }, false},
      {"no trainings left", [](OwnedVoice& v) { v.remainingTrainings = 0; }, true},
      {"negative trainings", [](OwnedVoice& v) { v.remainingTrainings = -1; }, false},
      {"updated when created", [](OwnedVoice& v) { v.updatedAt = v.createdAt; }, true},
      {"updated a second before", [](OwnedVoice& v) { v.updatedAt = timestamp("2026-01-02T03:04:04Z"); },
       false},
      {"another model", [](OwnedVoice& v) { v.modelId = "seed-icl-1.0"; }, false},
      {"upper-case id", [](OwnedVoice& v) { v.id = "voc_0123456789ABCDEF0123456789abcdef"; }, false},
      {"unknown state", [](OwnedVoice& v) { v.state = "deleted"; }, false},
      {"unknown procurement", [](OwnedVoice& v) { v.procurement = "free"; }, false},
      {"another source", [](OwnedVoice& v) { v.source = "supplier"; }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validVoice(changed(sampleVoice(), c.change)), c.ok) << c.label;
}

class Records : public ClientTest {};

TEST_F(Records, GetAnswersTheVoiceAsked) {
  // The answer is a well-formed voice under another id, so the comparison with the id asked for is
  // what must refuse it.
  server.script({ok(ownedVoiceValue(sampleVoice("ready", 1, "voc_" + std::string(32, 'f'))))});
  auto got = client.Get(ctx, kVoiceId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "UPSTREAM_INVALID");
  auto bad = client.Get(ctx, "voc_x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INPUT_INVALID");
  // The one request is that of the first call; the malformed id was refused before sending.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Records, ListChecksItsInputAndThePage) {
  const std::string a = "voc_" + std::string(32, 'a'), b = "voc_" + std::string(32, 'b');
  const auto page = [](std::vector<OwnedVoice> items, std::string cursor) {
    return ok(ownedVoiceListValue({std::move(items), std::move(cursor)}));
  };
  // The nearest values outside the accepted range of 1 to 100.
  for (int limit : {0, 101}) EXPECT_FALSE(client.List(ctx, "", limit)) << limit;
  // Well formed apart from its prefix: the id of another kind of record is no cursor.
  EXPECT_FALSE(client.List(ctx, "tsk_" + kHex, 20));
  EXPECT_TRUE(server.seen().empty());

  // The cases for a page check both its own consistency and its fit to the question: the page
  // holding voice a alone is refused because `after` is a as well. Three items against a limit of
  // 2 are refused by number, before their order is looked at.
  struct Case {
    std::string label;
    std::string after;
    int limit;
    Reply reply;
    bool ok;
  } cases[] = {
      {"empty page", "", 100, page({}, ""), true},
      {"cursor on the last id", "", 2, page({sampleVoice("ready", 0, a), sampleVoice("ready", 1, b)}, b),
       true},
      {"more items than the limit", "", 2,
       page({sampleVoice("ready", 1, a), sampleVoice("ready", 1, b), sampleVoice("ready", 1, kVoiceId)}, ""),
       false},
      {"ids not ascending", "", 20, page({sampleVoice("ready", 1, b), sampleVoice("ready", 1, a)}, ""),
       false},
      {"first id not above the cursor", a, 20, page({sampleVoice("ready", 1, a)}, ""), false},
      {"cursor on an empty page", "", 20, page({}, a), false},
      {"cursor not the last id", "", 20, page({sampleVoice("ready", 1, a), sampleVoice("ready", 1, b)}, a),
       false},
      {"invalid voice", "", 20,
       page({changed(sampleVoice(), [](OwnedVoice& v) { v.remainingTrainings = -1; })}, ""), false},
  };
  for (const auto& c : cases) {
    server.script({c.reply});
    auto got = client.List(ctx, c.after, c.limit);
    EXPECT_EQ(got.has_value(), c.ok) << c.label;
  }
  // One scripted reply serves both calls below, and an empty page without a cursor is a valid
  // answer to either, so the targets alone are under test.
  server.script({page({}, "")});
  ASSERT_TRUE(client.List(ctx, a, 100));
  EXPECT_EQ(server.seen().back().target, "/v1/voices?after=" + a + "&limit=100");
  ASSERT_TRUE(client.List(ctx, "", 20));
  EXPECT_EQ(server.seen().back().target, "/v1/voices?limit=20");
}

// A preparation answer for the request `body`, as a valid service gives it.
json::Value answer(std::string_view operation, const std::string& hash, OwnedVoice voice) {
  // Names the asset and version that the requests in these tests send. The hash is left to the
  // caller, so that a case can pass a wrong one.
  return voicePreparationValue({{kAssetId, "v1"}, std::string(operation), hash, std::move(voice)});
}

TEST_F(Records, CreateSendsTheRequestAndChecksThePreparation) {
  const std::string body = json::write(contracts::voiceCreateRequestValue(sampleCreate()));
  // The hash the client must arrive at by itself from the same request.
  const std::string hash = contracts::RequestHash(body);
  // The refused voices are mostly valid as records: generation 2, "training" and "prepaid" would
  // pass validVoice, and fail because a new preparation must be generation 1, "prepared" and
  // "postpaid".
  struct Case {
    std::string label;
    json::Value data;
    bool ok;
  } cases[] = {
      {"valid", answer("voice.train", hash, sampleVoice()), true},
      {"generation 2", answer("voice.train", hash, sampleVoice("prepared", 2)), false},
      {"training", answer("voice.train", hash, sampleVoice("training")), false},
      {"prepaid",
       answer("voice.train", hash, changed(sampleVoice(), [](OwnedVoice& v) { v.procurement = "prepaid"; })),
       false},
      {"another hash", answer("voice.train", kHex + kHex, sampleVoice()), false},
      {"a retraining", answer("voice.retrain", hash, sampleVoice()), false},
      {"another version",
       with(answer("voice.train", hash, sampleVoice()), "asset",
            contracts::inputAssetValue({kAssetId, "v2"})),
       false},
  };
  for (const auto& c : cases) {
    server.script({ok(c.data)});
    auto got = client.Create(ctx, kKey, sampleCreate());
    // An empty code stands for success, so one comparison checks both the outcome and the reason
    // for a refusal.
    EXPECT_EQ(got ? "" : got.error().code, c.ok ? "" : "UPSTREAM_INVALID") << c.label;
  }
  EXPECT_EQ(server.seen().back().body, body);
  // Spelled out because the request hash covers these bytes: another member order, added spaces or
  // escaped Chinese text would change the hash.
  EXPECT_EQ(body,
            R"({"asset":{"id":")" + kAssetId +
                R"(","versionId":"v1"},"modelId":"seed-icl-2.0","options":{"demoText":"你好，欢迎使用",)"
                R"("enableAudioDenoise":true,"language":1}})");
}

TEST_F(Records, NothingIsSentForARefusedPreparation) {
  // Keys of 15 and 129 characters are refused for their length; the third has 18, so its
  // characters are what is wrong with it.
  for (std::string key : {std::string(15, 'k'), std::string(129, 'k'), std::string("key with a space!!")}) {
    auto got = client.Create(ctx, key, sampleCreate());
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().message, "音色编号、样本版本或准备选项无效");
  }
  // The key is good here, so the refusal comes from the input rules and carries their message, not
  // the one for a bad key.
  auto blankDemo =
      client.Create(ctx, kKey, changed(sampleCreate(), [](auto& r) { r.options.demoText = "    "; }));
  ASSERT_FALSE(blankDemo);
  EXPECT_EQ(blankDemo.error().message, "音色准备需要原素材版本和合法选项，不接受未知、重复或空字段");
  // Differs from the request that the Prepare test below sends in its expected generation alone, 0
  // where that one has 3.
  contracts::VoicePreparationCreateRequest retrain{{kAssetId, "v1"}, 0, {"hello world", {}, {}, {}, {}}};
  EXPECT_FALSE(client.Prepare(ctx, kVoiceId, kKey, retrain));
  EXPECT_TRUE(server.seen().empty());
  const std::string longest(128, 'k');
  // From here a request that does get through is answered with a failure, so both calls below
  // return an error and the count of requests tells them apart.
  server.script({{500, "{}"}});
  EXPECT_FALSE(client.Create(ctx, longest + ":._-", sampleCreate()));  // 132 characters
  EXPECT_TRUE(server.seen().empty());
  // Sixteen characters, one more than the refused 15, with the punctuation a key may hold.
  EXPECT_FALSE(client.Create(ctx, "A-z_0.9:" + std::string(8, 'x'), sampleCreate()));
  // The 16-character key was accepted and its request sent once; the 500 did not lead to a second
  // try.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Records, PrepareExpectsTheNextGenerationOfTheSameVoice) {
  const contracts::VoicePreparationCreateRequest request{
      {kAssetId, "v1"}, 3, {"hello world", {}, {}, {}, {}}};
  const std::string body = json::write(contracts::voicePreparationRequestValue(request));
  // The hash a retraining is known by covers the voice it belongs to.
  const std::string hash = contracts::RetrainingRequestHash(kVoiceId, body);
  // Pins the form that is hashed: an object with the body under "input", followed by the voice id.
  EXPECT_EQ(hash, contracts::RequestHash(R"({"input":)" + body + R"(,"voiceId":")" + kVoiceId + "\"}"));
  // The request expects generation 3, so 4 is the one right answer and an unchanged 3 is refused.
  // The case of another voice keeps the right hash, which leaves the id comparison to catch it.
  struct Case {
    std::string label;
    json::Value data;
    bool ok;
  } cases[] = {
      {"generation 4", answer("voice.retrain", hash, sampleVoice("prepared", 4)), true},
      {"generation 3", answer("voice.retrain", hash, sampleVoice("prepared", 3)), false},
      {"another voice",
       answer("voice.retrain", hash, sampleVoice("prepared", 4, "voc_" + std::string(32, 'e'))), false},
      {"hash of the body alone",
       answer("voice.retrain", contracts::RequestHash(body), sampleVoice("prepared", 4)), false},
  };
  for (const auto& c : cases) {
    server.script({ok(c.data)});
    auto got = client.Prepare(ctx, kVoiceId, kKey, request);
    EXPECT_EQ(got.has_value(), c.ok) << c.label;
  }
  EXPECT_EQ(server.seen().back().target, "/v1/voices/" + kVoiceId + "/preparations");
  // The body is sent bare; the wrapping with the voice id exists for the hash, while the path
  // names the voice to the service.
  EXPECT_EQ(server.seen().back().body, body);
}

}  // namespace
}  // namespace kelto::voices
