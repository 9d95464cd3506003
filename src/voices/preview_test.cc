/*
 * Tests the agreement of state, task and output in a preview, then the path that the client
 * requests and the answers it accepts. The first test works on records alone, the second goes
 * through the scripted server.
 */
#include "voices/preview.h"

#include <string>

#include <gtest/gtest.h>

#include "voices/fakes.h"

namespace kelto::voices {
namespace {

using namespace fakes;

using Change = std::function<void(VoicePreview&)>;

TEST(Previews, StateTaskAndOutputAgree) {
  // Strips a sample to a preview without task or output, which "not_started" requires and
  // "unavailable" allows.
  const auto none = [](VoicePreview& p) {
    p.taskId.reset();
    p.output.reset();
  };
  // A case names the state to build the sample in and then one departure from it. The C1 control
  // U+0085 takes two bytes in UTF-8, neither of them below 0x20, so a bytewise test for ASCII
  // controls would miss it. The demo texts of 20000 and 20001 characters stand on either side of
  // the limit.
  struct Case {
    std::string label;
    std::string state;
    Change change;
    bool ok;
  } cases[] = {
      {"ready", "ready", [](VoicePreview&) {}, true},
      {"ready without output", "ready", [](VoicePreview& p) { p.output.reset(); }, false},
      {"ready with a tab in the version", "ready", [](VoicePreview& p) { p.output->versionId = "v\t1"; },
       false},
      {"ready with a line feed in the version", "ready", [](VoicePreview& p) { p.output->versionId = "v\n"; },
       false},
      {"ready with a C1 control in the version", "ready",
       [](VoicePreview& p) { p.output->versionId = "v\u0085"; }, false},
      {"ready with a blank demo text", "ready", [](VoicePreview& p) { p.demoText = "   "; }, false},
      {"ready with a bad output id", "ready", [](VoicePreview& p) { p.output->outputId = "out_x"; }, false},
      {"pending", "pending", [](VoicePreview&) {}, true},
      {"pending without task", "pending", none, false},
      {"failed with an output", "failed",
       [](VoicePreview& p) {
         // The output is well formed, so it is refused for being there at all in a failed preview.
         p.output = VoicePreviewOutput{kAssetId, kOutputId, "v1"};
       },
       false},
      {"unavailable with task", "unavailable", [](VoicePreview&) {}, true},
      {"unavailable without task", "unavailable", none, true},
      {"not started", "not_started", none, true},
      {"not started with a task", "not_started", [](VoicePreview&) {}, false},
      {"generation 0 before any training", "not_started",
       [&](VoicePreview& p) {
         none(p);
         p.generation = 0;
         // Needed for a valid generation 0, which has no demo text; the next case leaves the text
         // in place and is refused for that alone.
         p.demoText.clear();
       },
       true},
      {"generation 0 with a demo text", "not_started",
       [&](VoicePreview& p) {
         none(p);
         p.generation = 0;
       },
       false},
      {"another state", "done", [](VoicePreview&) {}, false},
      {"a bad task id", "pending", [](VoicePreview& p) { p.taskId = "tsk_x"; }, false},
      {"demo text of 20000 characters", "pending",
       [](VoicePreview& p) { p.demoText = std::string(20000, 'a'); }, true},
      {"demo text of 20001 characters", "pending",
       [](VoicePreview& p) { p.demoText = std::string(20001, 'a'); }, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validPreview(changed(samplePreview(c.state), c.change)), c.ok) << c.label;
}

class Preview : public ClientTest {};

TEST_F(Preview, AsksForTheGenerationOnlyWhenNamed) {
  server.script({ok(voicePreviewValue(samplePreview()))});
  // Asking for 0 must leave the query out, and the answer's own generation is accepted.
  ASSERT_TRUE(client.Preview(ctx, kVoiceId, 0));
  EXPECT_EQ(server.seen().back().target, "/v1/voices/" + kVoiceId + "/preview");
  server.script({ok(voicePreviewValue(changed(samplePreview(), [](VoicePreview& p) { p.generation = 3; })))});
  ASSERT_TRUE(client.Preview(ctx, kVoiceId, 3));
  EXPECT_EQ(server.seen().back().target, "/v1/voices/" + kVoiceId + "/preview?generation=3");
  // Valid in itself, but about generation 2 when 3 is asked for below.
  server.script({ok(voicePreviewValue(changed(samplePreview(), [](VoicePreview& p) { p.generation = 2; })))});
  auto other = client.Preview(ctx, kVoiceId, 3);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "UPSTREAM_INVALID");
  // One below the smallest generation accepted and one above the largest, 2^53 - 1.
  for (std::int64_t g : {std::int64_t{-1}, std::int64_t{9007199254740992}}) {
    auto refused = client.Preview(ctx, kVoiceId, g);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "INPUT_INVALID");
  }
  // The request counted is the one answered with generation 2; the two refused generations added
  // none.
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace kelto::voices
