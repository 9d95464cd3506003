// Personal voices end to end: a voice prepared from the user's own audio sample, quoted, trained and
// previewed, its preview downloaded, retrained by generation, and a training whose answer was lost
// recovered with its key, through the kelto binary, the real Secret Service of the test bus and the
// sandbox.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

namespace kelto::e2e {
namespace {

// Takes a voice from an audio sample through preparation, training quote, training and preview,
// and then to a second generation, comparing much of the text output word for word. The sample
// reference and the voice id link the steps: create needs the sample, and the quote, training and
// preview need the id. Slow sandbox steps hold a training at its start so that its pending preview
// can be seen, and fast ones then let it finish. The derived fixture runs the same path with a
// sample uploaded as a real file.
const std::string kDemo = "你好，欢迎使用 kelto";
// The demo text goes into the JSON unescaped, so kDemo must not contain quotes or backslashes.
const std::string kOptions = R"({"demoText":")" + kDemo + R"("})";
// Heading that `voices get` and `voices list` print before their blocks, also when the list is
// empty.
const std::string kRecorded = "音色记录状态（不是供应商即时状态）\n";

class Voices : public SandboxSuite {
 protected:
  void SetUp() override {
    // A fatal failure inside startSignedIn returns from that function alone; the wrapper makes it
    // end SetUp too, so no asset is registered without a session.
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    // The user's own audio sample, as an upload and its registration leave it.
    const std::string asset = sandbox_->control("POST", "/_sandbox/assets", R"({"key":"samples/voice.wav"})");
    // Commands take a sample as asset id and version joined by "@", which ties the voice to one
    // exact version.
    sample_ = field(asset, "id") + "@" + field(asset, "versionId");
  }

  // The text block of a voice at generation 1.
  static std::string block(const std::string& id, const std::string& state, int remaining,
                           int generation = 1) {
    // The generation defaults to 1; block(id, "prepared", 4, 2) gives the text after a retraining
    // was prepared. The postpaid and unknown-validity parts are fixed because every block compared
    // here has them.
    return id + "\n  模型：seed-icl-2.0；代次：" + std::to_string(generation) + "；记录状态：" + state +
           "；采购方式：postpaid\n  剩余训练次数：" + std::to_string(remaining) + "；有效期限：未知\n";
  }

  // Prepares a new voice; its id.
  std::string create(const std::string& key = "voice-create-0000001") {
    // The default key matches the one CreateQuoteTrainPreviewAndRetrain uses directly, which is
    // how that test repeats its own preparation through this helper.
    auto made = run(
        {"voices", "create", "--asset", sample_, "--options", kOptions, "--idempotency-key", key, "--json"});
    EXPECT_EQ(made.status, 0) << made.err << made.out;
    std::smatch m;
    // Gives an empty string when the output holds no quoted id of "voc_" and 32 hex digits.
    return std::regex_search(made.out, m, std::regex("\"(voc_[0-9a-f]{32})\"")) ? m[1].str() : "";
  }

  // Asks for the training quote of the generation and saves it as `voices train --input` reads it.
  std::string quoteFile(const std::string& id, int generation = 1) {
    auto q = run({"voices", "training-quote", "--generation", std::to_string(generation), "--budget-points",
                  "100", id, "--json"});
    EXPECT_EQ(q.status, 0) << q.err << q.out;
    // The name is fixed, so a later quote overwrites an earlier one in the same home directory;
    // use the file before asking for another.
    const std::string path = home_.path() + "/training-quote.json";
    writeFile(path, q.out);
    return path;
  }

  std::string sample_;
};

TEST_F(Voices, CreateQuoteTrainPreviewAndRetrain) {
  auto made = run({"voices", "create", "--asset", sample_, "--options", kOptions, "--idempotency-key",
                   "voice-create-0000001"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The first line is a notice, so the id starts right after the first newline. Its length is 36:
  // the 4 characters of "voc_" plus 32 hex digits.
  const std::string id = made.out.substr(made.out.find('\n') + 1, 36);
  ASSERT_TRUE(id.starts_with("voc_")) << made.out;
  EXPECT_EQ(made.out, "音色准备已保存，尚未训练或扣费；重试须保留原输入和幂等键\n" +
                          block(id, "prepared", 5) + "  样本：" + sample_ + "；用途：voice.train\n");
  EXPECT_EQ(made.err, "");
  // The same preparation under the same key is the same voice.
  EXPECT_EQ(create(), id);

  // Without --json the quote is still printed as indented JSON, while the advice goes to standard
  // error and leaves standard output parseable.
  auto quote = run({"voices", "training-quote", "--generation", "1", "--budget-points", "100", id});
  ASSERT_EQ(quote.status, 0) << quote.err;
  EXPECT_EQ(quote.err, "训练报价尚未提交任务；请使用 --json 保存完整原报价，确认后显式 train/retrain\n");
  EXPECT_TRUE(quote.out.starts_with("{\n  \"budgetPoints\": \"100\",\n")) << quote.out;
  EXPECT_NE(quote.out.find("\n  \"operation\": \"voice.train\",\n"), std::string::npos) << quote.out;

  // The training waits at its start, so the preview is seen pending first.
  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":600})");
  auto trained = run(
      {"voices", "train", "--input", "@" + quoteFile(id), "--idempotency-key", "voice-train-00000001", id});
  ASSERT_EQ(trained.status, 0) << trained.err << trained.out;
  EXPECT_EQ(
      trained.err,
      "已取得原训练任务；用 tasks get/outputs/billing 查询状态。重试保留原报价、原账号和原幂等键；退出 CLI "
      "不取消训练\n");
  const std::string task = field(trained.out, "id");
  ASSERT_TRUE(task.starts_with("tsk_")) << trained.out;
  EXPECT_NE(trained.out.find("\n  \"generationState\": \"queued\",\n"), std::string::npos) << trained.out;

  // The pending and the ready preview share this middle part. Using one string for both shows that
  // finishing the training changes neither the task nor the generation they name.
  const std::string common = "音色：" + id + "；训练代次：1\n试听文本：\"" + kDemo +
                             "\"\n只读取原训练音频，不新生成、不激活、不产生新的模型费用。\n原训练任务：" +
                             task + "\n";
  auto pending = run({"voices", "preview", id});
  ASSERT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(pending.out, "原训练或音频交付处理中\n" + common);

  // The training created above is now allowed to finish; no new one is started, and the ready text
  // must still name the same task.
  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
  auto ready = run({"voices", "preview", "--generation", "1", id});
  ASSERT_EQ(ready.status, 0) << ready.err;
  // The JSON form supplies the asset and version ids, which can't be known in advance, so that the
  // text form can be compared in full.
  auto json = run({"voices", "preview", id, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string asset = field(json.out, "assetId");
  ASSERT_TRUE(asset.starts_with("ast_")) << json.out;
  EXPECT_EQ(ready.out, "原试听音频已就绪\n" + common + "音频素材：" + asset + "；版本：" +
                           field(json.out, "versionId") +
                           "\n下载：kelto assets download --output original-demo " + asset + "\n");

  auto got = run({"voices", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  // Training used one of the 5 runs the prepared voice had, which leaves 4.
  EXPECT_EQ(got.out, kRecorded + block(id, "ready", 4));
  auto list = run({"voices", "list", "--limit", "1"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kRecorded + block(id, "ready", 4));

  // Synthesis with the trained voice is quoted with its first-use slot.
  auto synthesis = run({"quotes", "create", "--model", "seed-icl-2.0", "--voice", id + "@1", "--prompt",
                        "你好，世界", "--budget-points", "100000"});
  ASSERT_EQ(synthesis.status, 0) << synthesis.err;
  EXPECT_TRUE(synthesis.out.starts_with("个人音色正式合成报价：quo_")) << synthesis.out;
  // The prompt has 5 characters counting the comma, though 15 bytes in UTF-8, so the budget is
  // counted in characters. The first-use slot is charged on a line of its own.
  EXPECT_NE(synthesis.out.find("\n合成字符预算：5 character · "), std::string::npos) << synthesis.out;
  EXPECT_NE(synthesis.out.find("\n首次正式使用槽位：1 voice_slot · "), std::string::npos) << synthesis.out;
  EXPECT_TRUE(synthesis.out.ends_with(
      "再以 tasks create --input @quote.json --idempotency-key <固定原编号> 提交。\n"))
      << synthesis.out;

  // A retraining names the generation it replaces; once prepared, that generation is no longer current.
  const std::vector<std::string> retrain = {"voices",    "prepare", "--expected-generation",
                                            "1",         "--asset", sample_,
                                            "--options", kOptions,  "--idempotency-key"};
  // The shared list ends with --idempotency-key, so the key has to be the first thing appended and
  // the voice id the second.
  auto again = retrain;
  again.insert(again.end(), {"voice-prepare-000001", id});
  auto second = run(again);
  ASSERT_EQ(second.status, 0) << second.err;
  // The generation moves from 1 to 2 while the remaining count stays at 4: preparing a retraining
  // uses up no run, just as the first preparation left 5.
  EXPECT_EQ(second.out, "音色准备已保存，尚未训练或扣费；重试须保留原输入和幂等键\n" +
                            block(id, "prepared", 4, 2) + "  样本：" + sample_ + "；用途：voice.retrain\n");
  // A fresh key makes this a new request instead of a repeat of the last one. It still expects
  // generation 1 while the voice is at 2, so it is refused.
  auto stale = retrain;
  stale.insert(stale.end(), {"voice-prepare-000002", id});
  auto refused = run(stale);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "VOICE_GENERATION_MISMATCH: 原训练代次已变化，请先查询音色\n");
}

TEST_F(Voices, ALostTrainingAnswerIsRecoveredWithTheSameKeyAndTrainsOnce) {
  const std::string id = create();
  const std::string quote = quoteFile(id);
  // Both runs use this one list, so quote, key and voice id can't drift apart between the lost
  // attempt and its recovery.
  const std::vector<std::string> train = {
      "voices", "train", "--input", "@" + quote, "--idempotency-key", "voice-train-00000001", id, "--json"};
  // Set after the voice and its quote exist, so the drop meets the training request and neither of
  // the earlier steps.
  sandbox_->control("POST", "/_sandbox/faults", R"({"route":"POST /v1/voice-training-tasks","drop":true})");
  auto lost = run(train);
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("\"code\":\"SUBMISSION_UNCONFIRMED\""), std::string::npos) << lost.out;
  auto recovered = run(train);
  ASSERT_EQ(recovered.status, 0) << recovered.err << recovered.out;
  const std::string task = field(recovered.out, "id");
  EXPECT_TRUE(task.starts_with("tsk_")) << recovered.out;
  // Two requests arrived, one from each run, yet the checks below find one task and one used run:
  // the key, not the number of requests, decides how often training happens.
  EXPECT_EQ(sandbox_->requests("POST /v1/voice-training-tasks"), 2);

  auto tasks = run({"tasks", "list", "--json"});
  ASSERT_EQ(tasks.status, 0) << tasks.err;
  EXPECT_NE(tasks.out.find(task), std::string::npos) << tasks.out;
  EXPECT_EQ(tasks.out.find("\"tsk_"), tasks.out.rfind("\"tsk_")) << tasks.out;  // one task, not two
  auto voice = run({"voices", "get", id, "--json"});
  ASSERT_EQ(voice.status, 0) << voice.err;
  // A second training would have left 3. The comma after the 4 keeps a longer number from
  // matching.
  EXPECT_NE(voice.out.find("\"remainingTrainings\":4,"), std::string::npos) << voice.out;
}

TEST_F(Voices, NothingRecordedYet) {
  auto list = run({"voices", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kRecorded + "暂无已记录音色\n");
  auto json = run({"voices", "list", "--json"});
  // An empty list is a successful answer with an empty cursor, not an error.
  EXPECT_EQ(json.out, "{\"data\":{\"items\":[],\"nextCursor\":\"\"}}\n");
}

// The same with the sample uploaded through the file service, whose origin these tests take turns on.
class AssetsForVoices : public Voices {
 protected:
  // Replaces the base SetUp without calling it, so no ready-made asset is registered and sample_
  // stays empty until the test fills it from its upload.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startSignedIn()); }

  // A tenth of a second of silence: 8 kHz, 16-bit mono.
  static std::string silence() {
    using namespace std::string_literals;
    // The s suffix builds the string from the literal's full length; a plain character pointer
    // would stop at the first zero byte. The samples are 8000 per second × 2 bytes × 0.1 s = 1600
    // bytes, and the size fields in the header have to change along with that number.
    return "RIFF\x64\x06\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\x40\x06\0\0"s +
           std::string(1600, '\0');
  }
};

TEST_F(AssetsForVoices, AnUploadedSampleIsTrainedAndItsPreviewDownloaded) {
  const std::string file = home_.path() + "/sample.wav";
  writeFile(file, silence());
  auto up = run({"assets", "upload", "--file", file, "--key", "samples/sample.wav", "--json"});
  ASSERT_EQ(up.status, 0) << up.err << up.out;
  // Must come before create(), which reads sample_ for its --asset argument.
  sample_ = field(up.out, "id") + "@" + field(up.out, "versionId");
  const std::string id = create();
  ASSERT_FALSE(id.empty());

  // Slows the sandbox before the training is submitted; with fast steps the preview below might
  // already be ready.
  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":600})");
  auto trained = run(
      {"voices", "train", "--input", "@" + quoteFile(id), "--idempotency-key", "voice-train-00000001", id});
  ASSERT_EQ(trained.status, 0) << trained.err << trained.out;
  auto pending = run({"voices", "preview", id, "--json"});
  ASSERT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(field(pending.out, "state"), "pending") << pending.out;

  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
  auto ready = run({"voices", "preview", id, "--json"});
  ASSERT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(field(ready.out, "state"), "ready") << ready.out;
  const std::string asset = field(ready.out, "assetId");
  const std::string preview = home_.path() + "/original-demo.wav";
  auto down = run({"assets", "download", "--output", preview, asset});
  ASSERT_EQ(down.status, 0) << down.err << down.out;
  const std::string bytes = readFile(preview);
  // A WAVE file has "RIFF" at offset 0, a 4 byte size, then "WAVE" at offset 8. On failure the
  // size is printed rather than the binary content.
  EXPECT_TRUE(bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE") << bytes.size();
}

}  // namespace
}  // namespace kelto::e2e
