/*
 * Tests `quotes create` at three depths. The QuoteArguments tests use read to drive the argument
 * reader alone and compare the encoded request or the error text. The EmitQuote test prints a
 * fixed quote to captured streams, and the RunQuotes tests run a whole command line to show at
 * which step it stops. The input, voice and file messages are spelled out here and not taken from
 * the command's code, so a change of wording there has to be repeated here.
 */
#include "command/quotes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/billing.h"
#include "command/fakes.h"
#include "command/run.h"
#include "contracts/protocol.h"
#include "json/writer.h"
#include "testing/temp_dir.h"

namespace kelto::command {
namespace {

using fakes::Capture;
using fakes::Outcome;

// A well-formed voice id: 'c' is a lower-case hexadecimal digit, and 32 of them give the required
// length.
const std::string kVoice = "voc_" + std::string(32, 'c');
const std::string kInputMessage =
    "报价输入须包含 modelId、prompt、options、assets 和正数 budgetPoints，且不含重复或未知字段";
const std::string kVoiceMessage =
    "个人音色正式合成须使用 seed-icl-2.0 和本人 voice.id、voice.generation，不能传供应商音色编号";
const std::string kUnopenable = "报价输入文件无法读取";
const std::string kUnreadable = "报价输入文件超过上限或无法读取";

// The request as it would be sent, or the error's code and message.
std::string read(const std::vector<std::string>& args) {
  // A line can be refused here, before quoteArguments sees it. Both refusals come back as "CODE:
  // message", so the tables need not say which step was responsible.
  auto line = fakes::readLine("quotes", "create", args);
  if (!line) return line.error().text();
  auto r = quoteArguments(*line);
  if (!r) return r.error().text();
  // The fallback equals no expected string in the tables, so an accepted request that cannot be
  // encoded shows up as a mismatch.
  return contracts::EncodeQuoteInput(*r).value_or("not encodable");
}

// A complete request with the extra arguments behind it. Passing --model again therefore makes a
// repeated option and does not replace the first one.
std::vector<std::string> base(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--model", "m", "--prompt", "p", "--budget-points", "100"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The expected strings have their members in name order, whatever order the options came in.
// Assets are the exception and follow the command line: the id made of b stays ahead of the one
// made of a. Generation 9007199254740991 is 2^53 - 1, the largest one accepted.
TEST(QuoteArguments, BuildsTheRequestFromOptions) {
  // In the parameter row "012" becomes text, since a JSON number has no leading zero, while
  // "\"x\"" is a JSON string already and is not quoted a second time. In the row before it, 1.0
  // must not turn into 1.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {base(), R"({"assets":[],"budgetPoints":"100","modelId":"m","options":{},"prompt":"p"})"},
      // "=" forms, a value that begins with "-", repeated assets in order, members sorted by name.
      {{"--model=m", "--prompt", "-x", "--budget-points=1.5", "--asset",
        "ast_" + std::string(32, 'b') + "@v2", "--asset=ast_" + std::string(32, 'a') + "@v@1", "--options",
        R"({"z": 1, "b": "<"})", "--size", "2K", "--format=png"},
       R"({"assets":[{"id":"ast_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","versionId":"v2"},)"
       R"({"id":"ast_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","versionId":"v@1"}],"budgetPoints":"1.5","modelId":"m",)"
       R"("options":{"b":"\u003c","format":"png","size":"2K","z":1},"prompt":"-x"})"},
      // Member names are decoded; the values stay as the user wrote them.
      {base({"--options", R"({"\u0062": 1.0, "a": "\u0062"})"}),
       R"({"assets":[],"budgetPoints":"100","modelId":"m","options":{"a":"\u0062","b":1.0},"prompt":"p"})"},
      // A parameter value that is JSON on its own keeps its type; anything else is text.
      {base({"--param", "n=12", "--param", "s=012", "--param", "flag=true", "--param", R"(o={"a": [1, "x"]})",
             "--param", "h=hello", "--param", "e=", "--param", "q=\"x\"", "--param", "eq=a=b", "--param",
             "nul=null"}),
       R"({"assets":[],"budgetPoints":"100","modelId":"m","options":{"e":"","eq":"a=b","flag":true,"h":"hello",)"
       R"("n":12,"nul":null,"o":{"a":[1,"x"]},"q":"x","s":"012"},"prompt":"p"})"},
      {base({"--param", std::string(100, 'k') + "=1"}),
       R"({"assets":[],"budgetPoints":"100","modelId":"m","options":{")" + std::string(100, 'k') +
           R"(":1},"prompt":"p"})"},
      {{"--model", "seed-icl-2.0", "--voice", kVoice + "@3", "--prompt", "你好", "--budget-points", "10"},
       R"({"assets":[],"budgetPoints":"10","modelId":"seed-icl-2.0","options":{},"prompt":"你好","voice":)"
       R"({"generation":3,"id":")" +
           kVoice + R"("}})"},
      {{"--model", "seed-icl-2.0", "--voice", kVoice + "@9007199254740991", "--prompt", "p",
        "--budget-points", "1"},
       R"({"assets":[],"budgetPoints":"1","modelId":"seed-icl-2.0","options":{},"prompt":"p","voice":)"
       R"({"generation":9007199254740991,"id":")" +
           kVoice + R"("}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(QuoteArguments, RefusesBadCommandLines) {
  // The same text is expected for every usage error, whatever detail usage() was given. These rows
  // prove that a line is refused, but not which check refused it, so a new row should break one
  // rule at a time.
  const std::string usageText = usage().text();
  const std::string input = "INPUT_INVALID: " + kInputMessage;
  const std::string voice = "INPUT_INVALID: " + kVoiceMessage;
  // Several rows sit one step past a limit: a name of 101 bytes where 100 is accepted above, and
  // generation 9007199254740992, which is 2^53. The "ast_" rows expect an input error because the
  // option reader looks no further than the '@' and leaves the ids to the decoder.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {base({"--model", "n"}), usageText},
      {base({"--model=n"}), usageText},
      {base({"--param", "a=1", "--param", "a=2"}), usageText},
      {base({"--param", "a"}), usageText},
      {base({"--param", "=1"}), usageText},
      {base({"--param", std::string(101, 'k') + "=1"}), usageText},
      {base({"--options", R"({"size":"1K"})", "--size", "2K"}), usageText},
      {base({"--size", "2K", "--param", "size=3K"}), usageText},
      {base({"--format", "png", "--param", "format=jpg"}), usageText},
      {base({"--options", "not json"}), usageText},
      {base({"--options="}), usageText},
      {base({"--asset", "no-version"}), usageText},
      {base({"extra"}), usageText},
      {base({"--unknown", "x"}), usageText},
      {base({"--size"}), usageText},
      {base({"-size", "2K"}), usageText},
      {{"--input", "@req.json", "--model", "m"}, usageText},
      {{"--input", R"({"modelId":"m"})"}, usageText},
      {base({"--voice", kVoice + "@03"}), usageText},
      {base({"--voice", kVoice + "@+3"}), usageText},
      {base({"--voice", kVoice + "@0"}), usageText},
      {base({"--voice", kVoice + "@"}), usageText},
      {base({"--voice", kVoice + "@9007199254740992"}), usageText},
      {base({"--voice", kVoice}), usageText},
      {base({"--voice", "voc_" + std::string(32, 'C') + "@3"}), usageText},
      {base({"--voice", "supplier-voice@3"}), usageText},
      // The input rules, after the options were read.
      {{"--model", "m", "--prompt", "p", "--budget-points", "0"}, input},
      {{"--model", "m", "--prompt", "p"}, input},
      {base({"--options", "[1]"}), input},
      {base({"--options", R"({"a":1,"a":2})"}), input},
      {base({"--asset", "ast_bad@1"}), input},
      {base({"--asset", "ast_" + std::string(32, 'a') + "@"}), input},
      // The personal-voice pairing.
      {{"--model", "seed-icl-2.0", "--prompt", "p", "--budget-points", "1"}, voice},
      {base({"--voice", kVoice + "@3"}), voice},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(QuoteArguments, ReadsFiles) {
  test::TempDir dir;
  const std::string request =
      dir.file("request.json", R"({"modelId":"seed-icl-2.0","prompt":"p","options":{"a":1},)"
                               R"("assets":[],"budgetPoints":"5","voice":{"id":")" +
                                   kVoice + R"(","generation":2}})");
  // "S_123" satisfies the general input rules and fails the voice rule, which is why its row
  // expects the voice message and not the input one.
  const std::string supplier =
      dir.file("supplier.json", R"({"modelId":"seed-icl-2.0","prompt":"p","options":{},"assets":[],)"
                                R"("budgetPoints":"5","voice":{"id":"S_123","generation":2}})");
  const std::string unknown = dir.file(
      "unknown.json", R"({"modelId":"m","prompt":"p","options":{},"assets":[],"budgetPoints":"5","x":1})");
  // The line breaks and spaces do not reach the expected request, because the options object is
  // rebuilt member by member.
  const std::string options = dir.file("options.json", "{\n  \"size\": \"1K\"\n}\n");
  // One byte over the limit, so it is refused for its size; the spaces inside are not judged as
  // JSON.
  const std::string big = dir.file("big.json", std::string(contracts::kMaxQuoteInput + 1, ' '));
  // Used twice with different results. As --input the empty text reaches the decoder and is an
  // input error; as --options it is caught by a check of its own and is a usage error.
  const std::string empty = dir.file("empty.json", "");

  EXPECT_EQ(
      read({"--input", "@" + request}),
      R"({"assets":[],"budgetPoints":"5","modelId":"seed-icl-2.0","options":{"a":1},"prompt":"p","voice":)"
      R"({"generation":2,"id":")" +
          kVoice + R"("}})");
  // The line above pins the exact text, so here it is enough that the "=" form gives the same.
  EXPECT_EQ(read({"--input=@" + request}), read({"--input", "@" + request}));
  EXPECT_EQ(
      read(base({"--options", "@" + options, "--format", "png"})),
      R"({"assets":[],"budgetPoints":"100","modelId":"m","options":{"format":"png","size":"1K"},"prompt":"p"})");

  // A missing file and a bare "@", whose path is empty, both expect the message for a file that
  // cannot be opened. A directory and the oversized file expect the other one.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } failures[] = {
      {{"--input", "@" + supplier}, "INPUT_INVALID: " + kVoiceMessage},
      {{"--input", "@" + unknown}, "INPUT_INVALID: " + kInputMessage},
      {{"--input", "@" + dir.path() + "/missing.json"}, "INPUT_INVALID: " + kUnopenable},
      {{"--input", "@"}, "INPUT_INVALID: " + kUnopenable},
      {{"--input", "@" + big}, "INPUT_INVALID: " + kUnreadable},
      {{"--input", "@" + dir.path()}, "INPUT_INVALID: " + kUnreadable},
      {{"--input", "@" + empty}, "INPUT_INVALID: " + kInputMessage},
      {base({"--options", "@" + dir.path() + "/missing.json"}), "INPUT_INVALID: " + kUnopenable},
      {base({"--options", "@" + big}), "INPUT_INVALID: " + kUnreadable},
      {base({"--options", "@" + empty}), usage().text()},
  };
  for (const auto& c : failures) EXPECT_EQ(read(c.args), c.want) << ::testing::PrintToString(c.args);
}

// Only the model varies, because emitQuote chooses its form from the model and the json flag; the
// other fields just have to be the same in the expected and the printed quote.
contracts::Quote quote(std::string model) {
  contracts::Quote q;
  q.id = "quo_" + std::string(32, 'a');
  q.modelId = std::move(model);
  q.budgetPoints = "10";
  q.estimatedPoints = {"1", "3"};
  q.expiresAt = contracts::parseTimestamp("2026-10-24T08:10:00Z").value();
  // Filled by position, so a change in the order of the fields has to be followed here.
  q.lines.push_back({{"1", "3"}, "3", "r1", {"1", "300"}, "character"});
  return q;
}

// Covers the four pairs of model and json flag. The voice model without json is the one that
// prints text, and its row adds no newline while the other three do.
TEST(EmitQuote, RecordOrVoiceText) {
  struct Case {
    std::string model;
    bool json;
    std::string want;
  } cases[] = {
      {"m", true, contracts::Success(contracts::quoteValue(quote("m"))) + "\n"},
      {"m", false, json::write(contracts::quoteValue(quote("m")), {.indent = true}) + "\n"},
      {"seed-icl-2.0", true, contracts::Success(contracts::quoteValue(quote("seed-icl-2.0"))) + "\n"},
      {"seed-icl-2.0", false, voiceQuoteText(quote("seed-icl-2.0"))},
  };
  for (const auto& c : cases) {
    Capture out, err;
    EXPECT_EQ(emitQuote({out, err, c.json}, quote(c.model)), 0);
    EXPECT_EQ(out.text, c.want) << c.model << " " << c.json;
    EXPECT_EQ(err.text, "");
    // Prints the same quote to an output that refuses writes. The status must become 1 both
    // through emit and on the voice text's own path.
    Capture broken;
    broken.broken = true;
    EXPECT_EQ(emitQuote({broken, err, c.json}, quote(c.model)), 1);
  }
}

// Runs `quotes create` with a signed-out credential store under a scratch configuration directory.
// The media API address is closed, so a request that got out would fail differently.
Outcome runSignedOut(std::vector<std::string> args, config::Public cfg, bool json,
                     bool keyringAvailable = true) {
  // Has to stay in scope until runLine returns, because the environment below names its path.
  test::TempDir dir;
  args.insert(args.begin(), {"quotes", "create"});
  if (json) args.push_back("--json");
  return fakes::runLine({.args = std::move(args),
                         .env = {{"XDG_CONFIG_HOME", dir.path()},
                                 {"KELTO_API_URL", cfg.apiUrl},
                                 {"KELTO_CORVANE_URL", cfg.corvaneUrl},
                                 {"KELTO_APP_ID", cfg.appId}},
                         .keyringAvailable = keyringAvailable});
}

// Enough settings to get past the configuration check: the rows that use it expect a credential
// error. The last field is empty, so these rows also show that it is not demanded.
config::Public configured() {
  return {"http://127.0.0.1:9", "http://127.0.0.1:9", "app-1", ""};
}

// The rows follow the order in which a run can stop: the options, then the settings, then the
// credentials. The first row has an empty configuration as well as a repeated --model and still
// expects the usage error, so the options must be judged first.
TEST(RunQuotes, StopsBeforeTheNetwork) {
  const struct {
    std::vector<std::string> args;
    config::Public cfg;
    bool keyring;
    std::string err;
  } cases[] = {
      {base({"--model", "n"}), {}, true, usage().text()},
      {base(), {"http://127.0.0.1:9", "", "app-1", ""}, true, "CONFIG_MISSING: 请设置 KELTO_CORVANE_URL"},
      {base(),
       {"http://127.0.0.1:9", "http://127.0.0.1:9", "", ""},
       true,
       "CONFIG_MISSING: 请设置 KELTO_APP_ID"},
      {base(), configured(), true, "AUTH_REQUIRED: 请先运行 kelto auth login"},
      {base(), configured(), false,
       "CREDENTIAL_STORE_UNAVAILABLE: 系统凭证库不可用或已锁定；请启用或解锁当前用户的凭证服务"},
  };
  for (const auto& c : cases) {
    auto o = runSignedOut(c.args, c.cfg, false, c.keyring);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err + "\n") << ::testing::PrintToString(c.args);
  }
  // With --json the same failure moves to the output stream as an envelope, and the error stream
  // stays empty.
  auto o = runSignedOut(base(), configured(), true);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            R"({"error":{"code":"AUTH_REQUIRED","message":"请先运行 kelto auth login","retryable":false}})"
            "\n");
  EXPECT_EQ(o.err, "");
}

// The whole command line: the quote reader runs before any configuration is read (there is no
// configuration directory here, so a line that passed it stops at the configuration).
TEST(RunQuotes, ReaderRunsBeforeTheConfiguration) {
  const auto run = fakes::runLineErr;
  EXPECT_EQ(run({"quotes", "create", "--model", "m", "--model", "n"}), usage().text() + "\n");
  EXPECT_EQ(run({"quotes", "create", "--model", "seed-icl-2.0", "--prompt", "p", "--budget-points", "1"}),
            "INPUT_INVALID: " + kVoiceMessage + "\n");
  // The model, prompt and budget are missing too, yet the file error is expected: the options file
  // is read before the request is checked as a whole.
  EXPECT_EQ(run({"quotes", "create", "--options", "@/nonexistent/kelto/options.json"}),
            "INPUT_INVALID: " + kUnopenable + "\n");
  EXPECT_THAT(run({"quotes", "create", "--model", "m", "--prompt", "p", "--budget-points", "1"}),
              fakes::stoppedAtConfiguration());
}

}  // namespace
}  // namespace kelto::command
