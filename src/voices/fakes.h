// Test doubles and sample records of the voice client's tests: the task client's fixed signed-in user
// and scripted media API, with valid voice records that a test changes in one call. Included by
// *_test.cc only.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "contracts/hash.h"
#include "tasks/fakes.h"
#include "testing/fake_clock.h"
#include "voices/client.h"

namespace kelto::voices::fakes {

using tasks::fakes::configFor;
using tasks::fakes::data;
using tasks::fakes::noEnvironment;
using tasks::fakes::ok;
using test::changed;
using test::FakeSession;
using test::kHex;
using test::kKey;
using test::kQuoteId;
using test::kTaskId;
using test::Reply;
using test::sampleTask;
using test::ScriptedServer;
using test::str;
using test::with;
using test::without;

inline const std::string kVoiceId = "voc_" + kHex;
inline const std::string kAssetId = "ast_" + kHex;
inline const std::string kOutputId = "out_" + kHex;

inline contracts::Timestamp timestamp(std::string_view text) {
  return *contracts::parseTimestamp(text);
}

inline contracts::Timestamp timestamp(platform::Time t) {
  return *contracts::parseTimestamp(platform::formatRFC3339(t));
}

// A voice as the media API records it after its first preparation.
inline OwnedVoice sampleVoice(std::string state = "prepared", std::int64_t generation = 1,
                              std::string id = kVoiceId) {
  OwnedVoice v;
  v.createdAt = timestamp("2026-01-02T03:04:05Z");
  v.generation = generation;
  v.id = std::move(id);
  v.modelId = "seed-icl-2.0";
  v.procurement = "postpaid";
  v.source = "recorded_status";
  v.state = std::move(state);
  v.updatedAt = timestamp("2026-01-02T11:04:06+08:00");
  return v;
}

inline contracts::VoiceCreateRequest sampleCreate() {
  return {{kAssetId, "v1"}, "seed-icl-2.0", {"你好，欢迎使用", {}, true, 1, {}}};
}

// The training quote of generation 1 (voice.train) of the sample voice, expiring 14 minutes after `now`.
inline VoiceTrainingQuote sampleTrainingQuote(platform::Time now) {
  VoiceTrainingQuote q;
  q.budgetPoints = "1000";
  q.capabilityVersion = "2.0.0";
  q.connectionVersion = "conn-1";
  q.estimatedPoints = {"20", "10007"};  // 500 + 7/20
  q.expiresAt = timestamp(now + std::chrono::minutes(14));
  q.id = kQuoteId;
  q.lines = {{{"1", "500"}, "1", "training-run", {"1", "5"}, "training_run"},
             {{"20", "7"}, "7", "preview-character", {"2000", "7"}, "preview_character"}};
  q.modelId = "seed-icl-2.0";
  q.operation = "voice.train";
  q.policyVersion = "pol-1";
  q.priceHash = kHex + kHex;
  q.priceVersion = "price-1";
  q.requestHash = kHex + kHex;
  q.sample = {kAssetId, "v1"};
  q.upstreamModelId = "seed-icl-v2";
  q.voice = {1, kVoiceId};
  return q;
}

inline VoicePreview samplePreview(std::string state = "ready") {
  VoicePreview p;
  p.demoText = "你好，欢迎使用";
  p.generation = 1;
  p.state = std::move(state);
  p.taskId = kTaskId;
  if (p.state == "ready") p.output = VoicePreviewOutput{kAssetId, kOutputId, "v1"};
  p.voiceId = kVoiceId;
  return p;
}

// A voice client wired to a scripted server, a fixed signed-in user and a fake clock.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client.clock = clock.clock(); }
  void TearDown() override { platform::resetInterrupt(); }

  ScriptedServer server;
  FakeSession session;
  test::FakeClock clock;
  Client client{configFor(server.base()), session, noEnvironment()};
  platform::Context ctx;
};

}  // namespace kelto::voices::fakes
