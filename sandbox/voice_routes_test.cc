// Personal voices over real TLS, driven by kelto's own voice and task clients so that every answer
// meets the checks kelto applies: preparations keyed by their request, training quotes and tasks
// moving the voice and its preview on the sandbox clock, retraining by generation, and the voice slot
// of synthesis quotes following the voice's real state.
#include "voice_records.h"

#include <gtest/gtest.h>

#include "contracts/hash.h"
#include "tasks/client.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;
using test::member;

// Seven characters, counting the full-width comma, but 21 bytes in UTF-8. The quantity of 7
// expected below therefore shows that characters are charged, not bytes; changing this text
// changes the expected price.
constexpr std::string_view kDemo = "你好，欢迎使用";

class PersonalVoices : public test::MediaApi {
 protected:
  void SetUp() override {
    test::MediaApi::SetUp();
    voices_ = keltoClient<voices::Client>();
    tasks_ = keltoClient<tasks::Client>();
  }
  // Undoes SetUp in reverse: the task client goes before the base takes down what it was made
  // from.
  void TearDown() override {
    tasks_.reset();
    test::MediaApi::TearDown();
  }

  // Tests change the demo text alone to get a different request for the same sample.
  static contracts::VoiceCreateRequest request(contracts::InputAsset sample,
                                               std::string demo = std::string(kDemo)) {
    return {std::move(sample), "seed-icl-2.0", {std::move(demo), {}, {}, {}, {}}};
  }

  // The default key is fixed, so a test that wants a second voice must pass another one. A failure
  // is recorded without stopping the test, and the caller goes on with an empty id.
  std::string create(const std::string& key = "voice-create-key-0001") {
    auto made = voices_->Create(ctx_, key, request(sampleAsset()));
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->voice.id : "";
  }

  // Takes a new quote on each call, with a budget far above the price. An error from either step
  // comes back the same way, so code() reads a refused quote and a refused training alike.
  Result<tasks::Task> train(const std::string& id, std::int64_t generation, const std::string& key,
                            std::string_view purpose = "train") {
    auto quote = voices_->TrainingQuote(ctx_, id, {"1000", generation});
    if (!quote) return std::unexpected(quote.error());
    return voices_->Train(ctx_, id, purpose, key, *quote);
  }

  std::string state(const std::string& id) {
    auto v = voices_->Get(ctx_, id);
    EXPECT_TRUE(v) << v.error().text();
    return v ? v->state : "";
  }

  // Success gives "", so comparing with an expected code also fails when a call that should be
  // refused goes through.
  static std::string code(const auto& result) { return result ? "" : result.error().code; }

  std::unique_ptr<tasks::Client> tasks_;
};

TEST_F(PersonalVoices, PreparationsAreKeyedByTheirRequestAndNeedTheUsersAudio) {
  const contracts::InputAsset sample = sampleAsset();
  auto first = voices_->Create(ctx_, "voice-create-key-0001", request(sample));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->voice.generation, 1);
  // Moves the voice out of its prepared state, so the repeat below cannot pass merely because
  // nothing has changed.
  ASSERT_TRUE(train(first->voice.id, 1, "voice-train-key-0001"));

  // The same key and request answer the first preparation, although the voice has moved on since.
  auto again = voices_->Create(ctx_, "voice-create-key-0001", request(sample));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->voice.id, first->voice.id);
  EXPECT_EQ(state(first->voice.id), "training");
  // Only the demo text differs from the first request; that is enough for a conflict under the
  // same key.
  EXPECT_EQ(code(voices_->Create(ctx_, "voice-create-key-0001", request(sample, "另一段试听文本"))),
            "IDEMPOTENCY_CONFLICT");

  const contracts::InputAsset image = sampleAsset("samples/face.png", "image/png");
  struct Case {
    std::string label;
    contracts::InputAsset sample;
    std::string code;
  } cases[] = {
      {"unknown asset", {"ast_" + std::string(32, '0'), sample.versionId}, "ASSET_NOT_FOUND"},
      {"another version", {sample.id, "ver_other"}, "ASSET_VERSION_MISMATCH"},
      {"not audio", image, "VOICE_SAMPLE_INVALID"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own key, voice-create-key-011 to voice-create-key-013, so the answer comes
    // from the sample and not from a key used before.
    EXPECT_EQ(code(voices_->Create(ctx_, "voice-create-key-01" + std::to_string(++n), request(c.sample))),
              c.code)
        << c.label;
  }
  auto page = voices_->List(ctx_, "", 20);
  ASSERT_TRUE(page) << page.error().text();
  // Neither the repeat, the conflict nor the three refused samples left a voice behind.
  EXPECT_EQ(page->items.size(), 1u);
}

TEST_F(PersonalVoices, TrainingMovesTheVoiceAndItsPreviewOnTheClock) {
  const std::string id = create();
  auto preview = voices_->Preview(ctx_, id, 0);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->state, "not_started");
  EXPECT_EQ(preview->demoText, kDemo);

  auto quote = voices_->TrainingQuote(ctx_, id, {"1000", 1});
  ASSERT_TRUE(quote) << quote.error().text();
  EXPECT_EQ(quote->operation, "voice.train");
  ASSERT_EQ(quote->lines.size(), 1u);
  EXPECT_EQ(quote->lines[0].unit, "character");
  EXPECT_EQ(quote->lines[0].quantity, "7");  // the demo text's characters, at a tenth of a point
  // 7 characters at 1/10 point make 7/10, compared as an exact fraction so that no rounding can
  // hide a difference.
  EXPECT_EQ(contracts::exactAmount(quote->estimatedPoints), contracts::Rational(7, 10));
  // 0.5 lies just below the 0.7 points needed, so the budget is what refuses the quote.
  EXPECT_EQ(code(voices_->TrainingQuote(ctx_, id, {"0.5", 1})), "BUDGET_EXCEEDED");

  auto task = voices_->Train(ctx_, id, "train", "voice-train-key-0001", *quote);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(state(id), "training");
  preview = voices_->Preview(ctx_, id, 0);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->state, "pending");
  EXPECT_EQ(preview->taskId, task->id);

  move(3s);
  EXPECT_EQ(state(id), "ready");
  // Names generation 1 outright, where the calls above pass 0 for the current one; with a single
  // generation both mean the same.
  preview = voices_->Preview(ctx_, id, 1);
  ASSERT_TRUE(preview) << preview.error().text();
  ASSERT_EQ(preview->state, "ready");
  ASSERT_TRUE(preview->output);
  // The preview is the training task's output, an asset of the user like any other.
  auto outputs = tasks_->Outputs(ctx_, task->id);
  ASSERT_TRUE(outputs) << outputs.error().text();
  EXPECT_EQ((*outputs)[0].assetId, preview->output->assetId);
  auto billing = tasks_->Billing(ctx_, task->id);
  ASSERT_TRUE(billing) << billing.error().text();
  // The voice is ready while its task is still settling: readiness does not wait for the billing
  // to finish.
  EXPECT_EQ(billing->billingState, "settling");
  auto asset = raw()->Get("/v1/assets/" + preview->output->assetId, signedHeaders());
  ASSERT_TRUE(asset);
  EXPECT_EQ(member(asset->body, {"data", "contentType"}), "audio/wav");
  EXPECT_EQ(member(asset->body, {"data", "versionId"}), preview->output->versionId);

  // Deleting the asset takes the sound away but not the preview's record, which still answers, now
  // as unavailable.
  ASSERT_EQ(raw()->Delete("/v1/assets/" + preview->output->assetId, signedHeaders())->status, 200);
  preview = voices_->Preview(ctx_, id, 0);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->state, "unavailable");
  // Generation 2 was never prepared, and an unknown generation gets the same code as an unknown
  // voice.
  EXPECT_EQ(code(voices_->Preview(ctx_, id, 2)), "VOICE_NOT_FOUND");
}

TEST_F(PersonalVoices, RetrainingFollowsTheCurrentGeneration) {
  const std::string id = create();
  const contracts::VoicePreparationCreateRequest retrain{
      sampleAsset("samples/second.wav"), 1, {"第二代的试听文本", {}, {}, {}, {}}};
  // Refused while generation 1 is prepared but untrained, and again below while it trains; only a
  // finished training opens the way to the next generation.
  EXPECT_EQ(code(voices_->Prepare(ctx_, id, "voice-prepare-key-001", retrain)), "VOICE_IN_USE");
  ASSERT_TRUE(train(id, 1, "voice-train-key-0001"));
  EXPECT_EQ(code(voices_->Prepare(ctx_, id, "voice-prepare-key-002", retrain)), "VOICE_IN_USE");
  move(3s);

  auto stale = retrain;
  stale.expectedGeneration = 2;
  // The voice is now trained and could be retrained, so the wrong expected generation, 2 instead
  // of 1, is the sole cause.
  EXPECT_EQ(code(voices_->Prepare(ctx_, id, "voice-prepare-key-003", stale)), "VOICE_GENERATION_MISMATCH");
  // Generation 1 is still current here, but it has been trained, and a trained generation gets no
  // further quote.
  EXPECT_EQ(code(voices_->TrainingQuote(ctx_, id, {"1000", 1})), "VOICE_GENERATION_MISMATCH");
  auto second = voices_->Prepare(ctx_, id, "voice-prepare-key-004", retrain);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->operation, "voice.retrain");
  EXPECT_EQ(second->voice.generation, 2);

  // The first generation's preview stays; the second has none yet and speaks only once trained.
  auto first = voices_->Preview(ctx_, id, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "ready");
  auto synthesis = [&](std::int64_t generation) {
    contracts::QuoteCreateRequest r;
    r.modelId = "seed-icl-2.0";
    r.prompt = "hello";
    r.options = "{}";
    r.budgetPoints = "1000";
    r.voice = contracts::InputVoice{generation, id};
    return tasks_->Quote(ctx_, r);
  };
  // Generation 1 is trained but no longer current, generation 2 is current but not trained, so
  // each call meets a different refusal.
  EXPECT_EQ(code(synthesis(1)), "VOICE_GENERATION_MISMATCH");
  EXPECT_EQ(code(synthesis(2)), "VOICE_NOT_READY");
  EXPECT_EQ(code(train(id, 2, "voice-train-key-0002", "train")), "INPUT_INVALID");  // a retraining's quote
  // The refused call did not use up the key: with the right purpose it now starts the task.
  ASSERT_TRUE(train(id, 2, "voice-train-key-0002", "retrain"));
  move(3s);
  EXPECT_TRUE(synthesis(2));
}

TEST_F(PersonalVoices, ALostTrainingAnswerIsRecoveredWithTheSameKey) {
  const std::string id = create();
  auto quote = voices_->TrainingQuote(ctx_, id, {"1000", 1});
  ASSERT_TRUE(quote);
  // The fault costs the client its answer but not the server its work, and it hits one call only,
  // so the repeat below gets through.
  steer("/_sandbox/faults", R"({"route":"POST /v1/voice-training-tasks","drop":true})");
  EXPECT_EQ(code(voices_->Train(ctx_, id, "train", "voice-train-key-0001", *quote)),
            "SUBMISSION_UNCONFIRMED");
  auto recovered = voices_->Train(ctx_, id, "train", "voice-train-key-0001", *quote);
  ASSERT_TRUE(recovered) << recovered.error().text();

  // A fresh quote cannot start a second training of the generation, under any key.
  auto fresh = voices_->TrainingQuote(ctx_, id, {"1000", 1});
  EXPECT_EQ(code(fresh), "VOICE_IN_USE");
  // The quote already belongs to the first key's task, so a new key cannot spend it again.
  EXPECT_EQ(code(voices_->Train(ctx_, id, "train", "voice-train-key-0002", *quote)), "QUOTE_CLAIMED");
  auto v = voices_->Get(ctx_, id);
  ASSERT_TRUE(v);
  // Three Train calls used up one training, leaving 5 - 1 = 4.
  EXPECT_EQ(v->remainingTrainings, kTrainingsPerVoice - 1);

  // A training quote is no synthesis quote, and the other way round.
  EXPECT_EQ(code(tasks_->Create(ctx_, quote->id, "voice-task-key-00001")), "QUOTE_INVALID");
}

TEST_F(PersonalVoices, TheSlotIsPaidOnceAndActivatesTheVoice) {
  const std::string id = trainedVoice();
  contracts::QuoteCreateRequest r;
  r.modelId = "seed-icl-2.0";
  r.prompt = "hello";
  r.options = "{}";
  r.budgetPoints = "1000";
  r.voice = contracts::InputVoice{1, id};
  auto first = tasks_->Quote(ctx_, r);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->lines.size(), 2u);
  EXPECT_EQ(first->lines[1].unit, "voice_slot");
  // Asking for a quote pays nothing, so the voice is still only ready; creating the task is what
  // makes it active, without any move of the clock.
  EXPECT_EQ(state(id), "ready");
  ASSERT_TRUE(tasks_->Create(ctx_, first->id, "synthesis-key-00001"));
  EXPECT_EQ(state(id), "active");
  auto again = tasks_->Quote(ctx_, r);
  ASSERT_TRUE(again);
  // The very same request now has one line instead of two, since the slot was paid with the first
  // task.
  EXPECT_EQ(again->lines.size(), 1u);
  const contracts::VoicePreparationCreateRequest retrain{
      sampleAsset("samples/second.wav"), 1, {"第二代的试听文本", {}, {}, {}, {}}};
  // Generation 1 is the current one and trainings are left, so the lock comes from the voice being
  // active.
  EXPECT_EQ(code(voices_->Prepare(ctx_, id, "voice-prepare-key-001", retrain)), "VOICE_LOCKED");
}

}  // namespace
}  // namespace kelto::sandbox
