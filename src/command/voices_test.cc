/*
 * Tests the `voices` subcommands at three levels: the readers, the text output and whole command
 * lines. The reader tests turn each resulting record or error into one string, so a table row
 * holds just a subcommand, its arguments and the expected text. The text tests write into a
 * captured output and compare complete blocks. The command line tests show the order of the
 * checks: arguments and files first, then configuration, then the session. No test here needs a
 * live service.
 */
#include "command/voices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command/fakes.h"
#include "json/writer.h"
#include "testing/temp_dir.h"
#include "voices/fakes.h"

namespace kelto::command {
namespace {

using voices::fakes::kAssetId;
using voices::fakes::kVoiceId;

// One character fewer would be refused; the usage cases use "short" for that.
const std::string kKey = "abcdefghijklmnop";  // 16 characters, the shortest key
// Already compact, so it can serve both as an argument and as the expected text after compaction.
const std::string kDemoOptions = R"({"demoText":"你好，欢迎使用"})";

// The record a command line reads into, in short: what each subcommand hands its client.
std::string read(const std::string& sub, const std::vector<std::string>& args) {
  using Reader = Result<VoiceArguments> (*)(const Arguments&);
  static const std::map<std::string, Reader> kReaders = {
      {"create", voiceCreateArguments},   {"prepare", voicePrepareArguments},
      {"list", voiceListArguments},       {"get", voiceGetArguments},
      {"preview", voicePreviewArguments}, {"training-quote", voiceTrainingQuoteArguments},
      {"train", voiceTrainArguments},     {"retrain", voiceRetrainArguments}};
  // Parsing against the option table comes first, so errors that the table finds, such as a
  // missing required option, are returned here before a reader runs.
  auto line = fakes::readLine("voices", sub, args);
  if (!line) return line.error().text();
  // The names must match the map exactly; `at` throws for an unknown one, which fails the test
  // instead of passing quietly.
  auto r = kReaders.at(sub)(*line);
  if (!r) return r.error().text();
  // The optionals tell which reader filled the record. Only when none is set does the plain form
  // at the end apply.
  if (r->create)
    return "create " + r->key + " " + json::write(contracts::voiceCreateRequestValue(*r->create));
  if (r->prepare)
    return "prepare " + r->id + " " + r->key + " " +
           json::write(contracts::voicePreparationRequestValue(*r->prepare));
  if (r->quote) return "quote " + r->id + " " + json::write(voices::trainingQuoteRequestValue(*r->quote));
  if (r->training) return sub + " " + r->id + " " + r->key + " " + r->training->id;
  // Empty members still leave their separating spaces: a bare list gives "list   20 0", with three
  // spaces around an empty id and an empty cursor, then the default limit and generation 0.
  return sub + " " + r->id + " " + r->after + " " + std::to_string(r->limit) + " " +
         std::to_string(r->generation);
}

// The expected create line. Members stand in order of name and the model is the default one, so a
// caller varies only the options and the version.
std::string created(const std::string& options, const std::string& version = "v1") {
  return "create " + kKey + R"( {"asset":{"id":")" + kAssetId + R"(","versionId":")" + version +
         R"("},"modelId":"seed-icl-2.0","options":)" + options + "}";
}

TEST(VoiceArguments, PreparationsFromOptionsOrAFile) {
  test::TempDir dir;
  // The extra spaces and line breaks are deliberate: the expected request is the compact form, so
  // this case fails if the options are pasted in without being compacted.
  const std::string options = dir.file("options.json", " {\n \"demoText\": \"你好，欢迎使用\" }\n");
  const std::string whole = dir.file(
      "create.json", R"({"asset":{"id":")" + kAssetId +
                         R"(","versionId":"v1"},"modelId":"seed-icl-2.0","options":)" + kDemoOptions + "}");
  // A usage error has the same text whatever detail was passed with it, so one string serves for
  // every usage case.
  const std::string usageText = usage().text();
  const std::string asset = kAssetId + "@v1";
  const std::string unreadable = "INPUT_INVALID: 音色准备输入无法读取或解析";
  // The decoder's message for a document that is well-formed JSON but breaks the preparation
  // rules. It differs from the message above, which is for input that could not be read or parsed
  // at all.
  const std::string rules = "INPUT_INVALID: 音色准备需要原素材版本和合法选项，不接受未知、重复或空字段";
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"create",
       {"--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey},
       created(kDemoOptions)},
      {"create",
       {"--asset", asset, "--options", "@" + options, "--idempotency-key", kKey},
       created(kDemoOptions)},
      {"create", {"--input", "@" + whole, "--idempotency-key", kKey}, created(kDemoOptions)},
      // The version keeps everything after the first "@".
      {"create",
       {"--asset", kAssetId + "@v@2", "--options", kDemoOptions, "--idempotency-key", kKey},
       created(kDemoOptions, "v@2")},
      {"prepare",
       {"--expected-generation", "3", "--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey,
        kVoiceId},
       "prepare " + kVoiceId + " " + kKey + R"( {"asset":{"id":")" + kAssetId +
           R"(","versionId":"v1"},"expectedGeneration":3,"options":)" + kDemoOptions + "}"},
      // Usage: --input beside another option or without "@", an asset without "@", keys, positionals.
      {"create", {"--input", "@" + whole, "--asset", asset, "--idempotency-key", kKey}, usageText},
      {"create", {"--input", whole, "--idempotency-key", kKey}, usageText},
      {"create", {"--asset", kAssetId, "--options", kDemoOptions, "--idempotency-key", kKey}, usageText},
      {"create", {"--asset", asset, "--options", kDemoOptions, "--idempotency-key", "short"}, usageText},
      {"create", {"--asset", asset, "--options", kDemoOptions}, usageText},
      {"create", {"--asset", asset, "--idempotency-key", kKey, "--idempotency-key", kKey}, usageText},
      {"create",
       {"--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey, kVoiceId},
       usageText},
      {"prepare",
       {"--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey, "voc_x"},
       usageText},
      {"prepare",
       {"--expected-generation", "x", "--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey,
        kVoiceId},
       usageText},
      // The documents themselves.
      {"create", {"--asset", asset, "--idempotency-key", kKey}, rules},  // options without a demo text
      {"prepare",
       {"--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey, kVoiceId},
       rules},  // generation 0
      {"create", {"--asset", asset, "--options", "{", "--idempotency-key", kKey}, unreadable},
      {"create",
       {"--asset", asset, "--options", "@" + dir.path() + "/missing.json", "--idempotency-key", kKey},
       "INPUT_INVALID: 音色准备选项文件无法读取或超过上限"},
      {"create", {"--input", "@" + dir.path() + "/missing.json", "--idempotency-key", kKey}, unreadable},
      {"create",
       {"--model", "seed-icl-1.0", "--asset", asset, "--options", kDemoOptions, "--idempotency-key", kKey},
       rules},
      {"create",
       {"--asset", asset, "--options", R"({"demoText":"hello","demoText":"again"})", "--idempotency-key",
        kKey},
       rules},
  };
  // The subcommand and its arguments are printed on failure, because the line number is the same
  // for every row.
  for (const auto& c : cases)
    EXPECT_EQ(read(c.sub, c.args), c.want) << c.sub << " " << ::testing::PrintToString(c.args);
}

TEST(VoiceArguments, ReadsAndQuotesAndPreviews) {
  test::TempDir dir;
  const voices::VoiceTrainingQuote quote = voices::fakes::sampleTrainingQuote(test::FakeClock{}.at);
  // Saved inside the success envelope with a final newline, the form a user gets by redirecting
  // --json output. The retraining quote further down is saved bare, so both forms are covered.
  const std::string saved =
      dir.file("quote.json", contracts::Success(voices::trainingQuoteValue(quote)) + "\n");
  const std::string usageText = usage().text();
  // Well-formed but not the voice of the quote, so it passes the id check and reaches the
  // comparison with the quote.
  const std::string other = "voc_" + std::string(32, 'e');
  // The bounds are tested from both sides where it matters: limits 0 and 101 are refused, and
  // 9007199254740992 is one above the largest generation. The repeated --limit shows that the last
  // one, 5, wins over 100.
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"list", {}, "list   20 0"},
      {"list", {"--after", kVoiceId, "--limit", "100", "--limit", "5"}, "list  " + kVoiceId + " 5 0"},
      {"list", {"--limit", "0"}, usageText},
      {"list", {"--limit", "101"}, usageText},
      {"list", {"--limit", "abc"}, usageText},
      {"list", {"--after", "voc_x"}, usageText},
      {"get", {kVoiceId}, "get " + kVoiceId + "  20 0"},
      {"get", {"voc_x"}, usageText},
      {"get", {kVoiceId, "--generation", "1"}, usageText},
      {"get", {}, usageText},
      {"preview", {kVoiceId}, "preview " + kVoiceId + "  20 0"},
      {"preview", {"--generation", "3", kVoiceId}, "preview " + kVoiceId + "  20 3"},
      {"preview", {"--generation", "0", kVoiceId}, usageText},
      {"preview", {"--generation", "9007199254740992", kVoiceId}, usageText},
      {"preview", {"--generation", "-1", kVoiceId}, usageText},
      {"training-quote",
       {"--generation", "1", "--budget-points", "100", kVoiceId},
       "quote " + kVoiceId + R"( {"budgetPoints":"100","generation":1})"},
      {"training-quote", {"--budget-points", "100", kVoiceId}, usageText},
      {"training-quote", {"--generation", "1", "--budget-points", "0.0", kVoiceId}, usageText},
      {"train",
       {"--input", "@" + saved, "--idempotency-key", kKey, kVoiceId},
       "train " + kVoiceId + " " + kKey + " " + quote.id},
      {"retrain",
       {"--input", "@" + saved, "--idempotency-key", kKey, kVoiceId},
       "INPUT_INVALID: 原训练报价与指定音色、代次或 train/retrain 用途不符"},
      {"train",
       {"--input", "@" + saved, "--idempotency-key", kKey, other},
       "INPUT_INVALID: 原训练报价与指定音色、代次或 train/retrain 用途不符"},
      {"train", {"--input", saved, "--idempotency-key", kKey, kVoiceId}, usageText},
      {"train", {"--input", "@" + saved, kVoiceId}, usageText},
      {"train",
       {"--input", "@" + dir.path() + "/missing.json", "--idempotency-key", kKey, kVoiceId},
       "INPUT_INVALID: 报价输入文件无法读取"},
      {"train",
       {"--input", "@" + dir.file("bad.json", "{}"), "--idempotency-key", kKey, kVoiceId},
       "INPUT_INVALID: 音色编号、样本版本或准备选项无效"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(c.sub, c.args), c.want) << c.sub << " " << ::testing::PrintToString(c.args);

  // The same quote as a retraining's is for retrain only.
  auto retraining = quote;
  // Operation and generation are changed together, since a retraining belongs to a later
  // generation than the first. The id stays the same, so the last check can still expect quote.id.
  retraining.operation = "voice.retrain";
  retraining.voice.generation = 2;
  // The record is written without an envelope and must be accepted all the same.
  const std::string second = dir.file("second.json", json::write(voices::trainingQuoteValue(retraining)));
  EXPECT_EQ(read("train", {"--input", "@" + second, "--idempotency-key", kKey, kVoiceId}),
            "INPUT_INVALID: 原训练报价与指定音色、代次或 train/retrain 用途不符");
  EXPECT_EQ(read("retrain", {"--input", "@" + second, "--idempotency-key", kKey, kVoiceId}),
            "retrain " + kVoiceId + " " + kKey + " " + quote.id);
}

TEST(VoiceText, VoiceBlocks) {
  test::Capture out;
  // The sample has neither a training count nor an expiry, so the first block shows both as
  // unknown; the second sets them and leaves the rest alone.
  auto v = voices::fakes::sampleVoice("ready", 2);
  ASSERT_TRUE(emitVoice(out, v));
  v.remainingTrainings = 3;
  // The fraction .891 is there to be dropped: the expected text ends in 05:06:07+08:00, with the
  // offset unchanged.
  v.expiresAt = voices::fakes::timestamp("2027-03-04T05:06:07.891+08:00");
  ASSERT_TRUE(emitVoice(out, v));
  EXPECT_EQ(out.text, kVoiceId +
                          "\n  模型：seed-icl-2.0；代次：2；记录状态：ready；采购方式：postpaid\n"
                          "  剩余训练次数：未知；有效期限：未知\n" +
                          kVoiceId +
                          "\n  模型：seed-icl-2.0；代次：2；记录状态：ready；采购方式：postpaid\n"
                          "  剩余训练次数：3；有效期限：2027-03-04T05:06:07+08:00\n");
}

TEST(VoiceText, Previews) {
  test::Capture out;
  auto p = voices::fakes::samplePreview();
  // One character for each kind of treatment: quotes and a backslash, named escapes, a control
  // without a name, two spaces that look ordinary but are not, and a printable accented letter
  // that must stay as it is.
  p.demoText = "说\"你好\"\\\n\t\x01\u00a0\u3000é";
  ASSERT_TRUE(emitVoicePreview(out, p));
  EXPECT_EQ(out.text, "原试听音频已就绪\n音色：" + kVoiceId +
                          "；训练代次：1\n"
                          R"(试听文本："说\"你好\"\\\n\t\x01\u00a0\u3000é")"
                          "\n"
                          "只读取原训练音频，不新生成、不激活、不产生新的模型费用。\n"
                          "原训练任务：" +
                          voices::fakes::kTaskId +
                          "\n"
                          "音频素材：" +
                          kAssetId +
                          "；版本：v1\n"
                          "下载：kelto assets download --output original-demo " +
                          kAssetId + "\n");

  // The capture collects all writes, so it is emptied before the second block is compared.
  out.text.clear();
  p = voices::fakes::samplePreview("not_started");
  // Without a task and an output, the block must end after the cost line, with no empty labels and
  // no download hint.
  p.taskId.reset();
  ASSERT_TRUE(emitVoicePreview(out, p));
  EXPECT_EQ(out.text, "尚未开始训练\n音色：" + kVoiceId +
                          "；训练代次：1\n试听文本：\"你好，欢迎使用\"\n"
                          "只读取原训练音频，不新生成、不激活、不产生新的模型费用。\n");
  // Covers the remaining widths: DEL and the invalid byte FF take two digits, the emoji is copied,
  // and the tag character above FFFF takes eight digits.
  EXPECT_EQ(quotedText("a\x7f\xff\U0001F600\U000E0001"), R"("a\x7f\xff😀\U000e0001")");
  // Makes the output refuse writes, to check that the failure comes back to the caller.
  out.broken = true;
  EXPECT_FALSE(emitVoicePreview(out, p));
}

// Runs `voices <sub>` with a signed-out credential store under a scratch configuration directory. The
// media API address is closed, so a request that got out would fail differently.
fakes::Outcome runSignedOut(std::vector<std::string> args, bool appId = true) {
  // Declared here so that the scratch directory outlives the run, which reads its path from the
  // environment.
  test::TempDir dir;
  args.insert(args.begin(), "voices");
  return fakes::runLine({.args = std::move(args),
                         .env = {{"XDG_CONFIG_HOME", dir.path()},
                                 {"KELTO_API_URL", "http://127.0.0.1:9"},
                                 {"KELTO_CORVANE_URL", "http://127.0.0.1:9"},
                                 {"KELTO_APP_ID", appId ? "app-1" : ""}}});
}

TEST(RunVoices, ArgumentsFirstThenTheSignInSettingsThenTheSession) {
  // The malformed id is reported although nothing is configured, so arguments are checked before
  // configuration.
  EXPECT_EQ(fakes::runLineErr({"voices", "get", "voc_x"}), usage().text() + "\n");
  // The quote file is missing and so is the configuration; getting the file's error shows that "@"
  // files are read first.
  EXPECT_EQ(fakes::runLineErr({"voices", "train", "--input", "@/nonexistent/kelto/q.json",
                               "--idempotency-key", kKey, kVoiceId}),
            "INPUT_INVALID: 报价输入文件无法读取\n");
  // The same subcommand with a valid id gets past the reader and stops at the next stage.
  EXPECT_THAT(fakes::runLineErr({"voices", "get", kVoiceId}), fakes::stoppedAtConfiguration());
  // An empty KELTO_APP_ID counts as not set. The store is signed out as well, so this message
  // shows that the setting is checked before the session.
  EXPECT_EQ(runSignedOut({"get", kVoiceId}, false).err, "CONFIG_MISSING: 请设置 KELTO_APP_ID\n");
  // Valid lines for both reading and writing subcommands; each must stop for want of a session,
  // with nothing on standard output and status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"get", kVoiceId},
           {"list"},
           {"preview", kVoiceId},
           {"training-quote", "--generation", "1", "--budget-points", "100", kVoiceId},
           {"create", "--asset", kAssetId + "@v1", "--options", kDemoOptions, "--idempotency-key", kKey}}) {
    auto o = runSignedOut(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Only the code at the start is compared, so the wording after it may change. A request that
    // got out to the closed address would not give this code.
    EXPECT_TRUE(o.err.starts_with("AUTH_REQUIRED: ")) << ::testing::PrintToString(args) << o.err;
  }
}

}  // namespace
}  // namespace kelto::command
