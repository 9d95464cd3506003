/*
 * Checks training quotes at three levels: the value rules alone, the reading of saved quotes, and
 * the two client calls against a scripted server. Most cases start from sampleTrainingQuote, a
 * valid quote of generation 1, and apply a Change that breaks or moves one rule, so a failure
 * points at that rule. The client tests script the server's answer first, make the call, then look
 * at the result and at the requests the server saw.
 */
#include "voices/training.h"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "voices/fakes.h"

namespace kelto::voices {
namespace {

using namespace fakes;
using namespace std::chrono_literals;

using Change = std::function<void(VoiceTrainingQuote&)>;

// Pairs stand on both sides of each limit: 18 fraction digits pass and 19 fail, 64 characters pass
// and 65 fail, generation 2^53 - 1 passes and 2^53 fails.
TEST(TrainingQuoteInput, BudgetAndGeneration) {
  struct Case {
    std::string budget;
    std::int64_t generation;
    bool ok;
  } cases[] = {
      {"100", 1, true},
      {"0.000000000000000001", 1, true},
      {"100", 9007199254740991, true},
      {"100", 0, false},
      {"100", 9007199254740992, false},
      {"0", 1, false},
      {"0.0", 1, false},
      {"1.", 1, false},
      {".5", 1, false},
      {"1e3", 1, false},
      {"1.0000000000000000001", 1, false},
      {std::string(65, '1'), 1, false},
      {std::string(64, '1'), 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTrainingQuoteInput(c.budget, c.generation), c.ok) << c.budget;
}

TEST(TrainingQuotes, ValueRules) {
  const platform::Time now = test::FakeClock{}.at;
  struct Case {
    std::string label;
    Change change;
    bool ok;
  } cases[] = {
      {"sample", [](VoiceTrainingQuote&) {}, true},
      {"a retraining of generation 2",
       [](VoiceTrainingQuote& q) {
         // Operation and generation have to change together; the two cases after this one change a
         // single one of them and are refused.
         q.operation = "voice.retrain";
         q.voice.generation = 2;
       },
       true},
      {"voice.train of generation 2", [](VoiceTrainingQuote& q) { q.voice.generation = 2; }, false},
      {"voice.retrain of generation 1", [](VoiceTrainingQuote& q) { q.operation = "voice.retrain"; }, false},
      {"two lines of one rate", [](VoiceTrainingQuote& q) { q.lines[1].rateId = q.lines[0].rateId; }, false},
      {"yuan not a hundredth of the points",
       [](VoiceTrainingQuote& q) {
         // The denominator comes first, so this is 6 yuan, which at 100 points per yuan would need
         // a line of 600 points.
         q.lines[0].saleCNY = {"1", "6"};
       },
       false},
      {"lines not adding up",
       [](VoiceTrainingQuote& q) {
         // 501 points stay within the sample's budget of 1000, so only the comparison with the sum
         // of the lines, 500.35, can refuse it.
         q.estimatedPoints = {"1", "501"};
       },
       false},
      {"estimate above the budget", [](VoiceTrainingQuote& q) { q.budgetPoints = "500.3"; }, false},
      {"estimate equal to the budget", [](VoiceTrainingQuote& q) { q.budgetPoints = "500.35"; }, true},
      {"zero denominator",
       [](VoiceTrainingQuote& q) {
         // Denominator 0, numerator 1: no amount at all, so it must fail to parse rather than be
         // compared.
         q.estimatedPoints = {"0", "1"};
       },
       false},
      {"another model", [](VoiceTrainingQuote& q) { q.modelId = "seed-icl-1.0"; }, false},
      {"sample version of 500 bytes",
       [](VoiceTrainingQuote& q) { q.sample.versionId = std::string(500, 'v'); }, true},
      {"sample version of 501 bytes",
       [](VoiceTrainingQuote& q) { q.sample.versionId = std::string(501, 'v'); }, false},
      {"empty policy", [](VoiceTrainingQuote& q) { q.policyVersion.clear(); }, false},
      {"upper-case price hash", [](VoiceTrainingQuote& q) { q.priceHash[0] = 'A'; }, false},
  };
  // The sample is built anew for each case, so no change carries over to the next.
  for (const auto& c : cases)
    EXPECT_EQ(validTrainingQuote(changed(sampleTrainingQuote(now), c.change)), c.ok) << c.label;
}

// Writes a quote with trainingQuoteValue and reads it back, bare and in the envelope, so a member
// name that differs between writer and reader fails here.
TEST(TrainingQuotes, SavedQuotesAndTheirPurpose) {
  const VoiceTrainingQuote q = sampleTrainingQuote(test::FakeClock{}.at);
  const std::string bare = json::write(trainingQuoteValue(q));
  EXPECT_TRUE(DecodeTrainingQuote(bare));
  EXPECT_TRUE(DecodeTrainingQuote("{\"data\":" + bare + "}\n"));
  // In turn: a second member beside "data", the same with a null value, a name in the wrong case,
  // no text at all, and two documents in a row.
  for (const std::string& refused :
       {"{\"data\":" + bare + ",\"error\":{\"code\":\"X\"}}", "{\"data\":" + bare + ",\"error\":null}",
        "{\"Data\":" + bare + "}", std::string(), bare + bare}) {
    auto r = DecodeTrainingQuote(refused);
    ASSERT_FALSE(r) << refused;
    // One message for every refusal, whichever check failed.
    EXPECT_EQ(r.error().message, "音色编号、样本版本或准备选项无效");
  }
  std::string padded = bare;
  // Trailing spaces are legal JSON whitespace, so only the length can refuse this text. It is one
  // byte over the limit of 262144, and pop_back brings it exactly to the limit.
  padded.resize(262145, ' ');
  EXPECT_FALSE(DecodeTrainingQuote(padded));
  padded.pop_back();
  EXPECT_TRUE(DecodeTrainingQuote(padded));

  // The sample is of generation 1, so "train" is the one purpose that fits; "prepare" is no
  // training purpose at all.
  EXPECT_TRUE(ValidTrainingPurpose(q, kVoiceId, "train"));
  EXPECT_FALSE(ValidTrainingPurpose(q, kVoiceId, "retrain"));
  EXPECT_FALSE(ValidTrainingPurpose(q, "voc_" + std::string(32, 'e'), "train"));
  EXPECT_FALSE(ValidTrainingPurpose(q, kVoiceId, "prepare"));
}

// The quotes are dated from the fixture's clock, so their expiry stands at a known distance from
// the time the cases reckon with.
class Training : public ClientTest {
 protected:
  VoiceTrainingQuote quote(Change change = [](VoiceTrainingQuote&) {}) {
    return changed(sampleTrainingQuote(clock.at), change);
  }
  // The voice and generation 1 match the sample quote, as does the default budget, so an unchanged
  // quote() is a correct answer.
  Result<VoiceTrainingQuote> ask(const std::string& budget = "1000") {
    return client.TrainingQuote(ctx, kVoiceId, {budget, 1});
  }
};

// Each refused answer is a quote that passes the value rules on its own; it fails only against the
// request or the clock.
TEST_F(Training, QuoteMustAnswerTheRequestAndExpireSoon) {
  struct Case {
    std::string label;
    VoiceTrainingQuote answer;
    bool ok;
  } cases[] = {
      {"14 minutes ahead", quote(), true},
      {"16 minutes ahead", quote([&](auto& q) { q.expiresAt = timestamp(clock.at + 16min); }), false},
      {"already past", quote([&](auto& q) { q.expiresAt = timestamp(clock.at - 1s); }), false},
      {"budget in another form", quote([](auto& q) { q.budgetPoints = "1000.0"; }), false},
      {"another voice", quote([](auto& q) { q.voice.id = "voc_" + std::string(32, 'e'); }), false},
      {"another generation", quote([](auto& q) {
         // Changed along with the operation to keep the quote valid in itself, so that the
         // comparison with the requested generation is what refuses it.
         q.voice.generation = 2;
         q.operation = "voice.retrain";
       }),
       false},
  };
  for (const auto& c : cases) {
    server.script({ok(trainingQuoteValue(c.answer))});
    auto got = ask();
    // Success is shown as an empty code, so a failing case prints the code that came instead.
    EXPECT_EQ(got ? "" : got.error().code, c.ok ? "" : "UPSTREAM_INVALID") << c.label;
  }
  EXPECT_EQ(server.seen().back().target, "/v1/voices/" + kVoiceId + "/training-quotes");
  EXPECT_EQ(server.seen().back().body, R"({"budgetPoints":"1000","generation":1})");
  // A quote request starts no training, so it is sent without the key that Train requires.
  EXPECT_FALSE(server.seen().back().headers.contains("Idempotency-Key"));
}

TEST_F(Training, AnUnconfirmedQuoteIsOnlyAskedAgain) {
  // A 502 leaves open whether the request was carried out. The client turns that into its own
  // quote error, which is retryable and says that no training task was submitted.
  server.script({{502, R"({"error":{"code":"BAD_GATEWAY"}})"}});
  auto got = ask();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(got.error().message, "训练报价结果未确认；此命令没有提交训练任务，可重新查询报价");
  EXPECT_TRUE(got.error().retryable);
  // A 400 with a code is a definite refusal, so the service's code comes through as it is.
  server.script({{400, R"({"error":{"code":"BUDGET_EXCEEDED"}})"}});
  got = ask();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "BUDGET_EXCEEDED");
  EXPECT_FALSE(ask("0"));
  // The one request counted is the one refused with BUDGET_EXCEEDED; a budget of "0" is stopped
  // before sending and adds none.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Training, SubmitsExactlyTheSavedQuote) {
  server.script({{202, data(sampleTask())}});
  auto t = client.Train(ctx, kVoiceId, "train", kKey, quote());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->id, kTaskId);
  EXPECT_EQ(server.seen().back().target, "/v1/voice-training-tasks");
  // The id stands for the whole quote: neither the price nor the voice is sent again.
  EXPECT_EQ(server.seen().back().body, R"({"quoteId":")" + kQuoteId + R"("})");
  EXPECT_EQ(server.seen().back().header("Idempotency-Key"), kKey);

  // The task differs from the accepted one only in its quote id, so that comparison alone must
  // refuse it.
  server.script({ok(with(sampleTask(), "quoteId", str("quo_" + std::string(32, 'e'))))});
  auto other = client.Train(ctx, kVoiceId, "train", kKey, quote());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "UPSTREAM_INVALID");

  // Taken before the three refused calls, which break the purpose, the voice and the key in turn.
  // An unchanged count shows that they failed before anything was sent.
  const std::size_t sent = server.seen().size();
  EXPECT_FALSE(client.Train(ctx, kVoiceId, "retrain", kKey, quote()));
  EXPECT_FALSE(client.Train(ctx, "voc_" + std::string(32, 'e'), "train", kKey, quote()));
  EXPECT_FALSE(client.Train(ctx, kVoiceId, "train", "short", quote()));
  EXPECT_EQ(server.seen().size(), sent);
}

}  // namespace
}  // namespace kelto::voices
