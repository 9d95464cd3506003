/*
 * Pins down where a `tasks` command line stops and with which error. The create reader is first
 * driven directly, its result flattened to one string. The later tests run the whole program,
 * signed out or unconfigured, and tell the stages apart by the error printed: usage, then
 * configuration, then the client's own input check, then sign-in. The quote id, task id and key
 * constants are shared and well formed, so a row that breaks one rule fails for that rule.
 */
#include "command/tasks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/fakes.h"
#include "command/run.h"
#include "contracts/amount.h"
#include "contracts/protocol.h"
#include "json/writer.h"
#include "testing/temp_dir.h"

namespace kelto::command {
namespace {

using fakes::Outcome;

const std::string kQuoteId = "quo_" + std::string(32, 'a');
const std::string kTaskId = "tsk_" + std::string(32, 'b');
// Sitting exactly on the lower bound lets `kKey.substr(1)`, 15 characters, serve as the too-short
// case.
const std::string kKey = "abcdefghijklmnop";  // 16 characters, the shortest key

// A saved quote as `quotes create` prints it; expired long ago, which only the service judges.
contracts::Quote savedQuote() {
  contracts::Quote q;
  q.id = kQuoteId;
  q.modelId = "m";
  q.upstreamModelId = "up";
  q.capabilityVersion = "c1";
  q.connectionVersion = "n1";
  q.policyVersion = "p1";
  q.priceVersion = "v1";
  q.priceHash = std::string(64, 'd');
  q.requestHash = std::string(64, 'e');
  q.expiresAt = contracts::parseTimestamp("2020-01-01T00:00:00Z").value();
  q.budgetPoints = "100";
  q.estimatedPoints = {"1", "1"};
  q.lines.push_back({{"1", "1"}, "1", "r1", {"100", "1"}, "character"});
  return q;
}

// Flattens success and both kinds of failure to text. The reader has no check of its own for
// repeated, unknown or surplus arguments, so those rows depend on `readLine` refusing the line
// first.
std::string read(const std::vector<std::string>& args) {
  auto line = fakes::readLine("tasks", "create", args);
  if (!line) return line.error().text();
  auto r = taskCreateArguments(*line);
  if (!r) return r.error().text();
  return r->quoteId + " " + r->key;
}

TEST(TaskCreateArguments, QuoteAndKey) {
  // Must outlive the loop at the end, because the saved quotes are opened only when each case is
  // read.
  test::TempDir dir;
  const std::string bare = dir.file("bare.json", json::write(contracts::quoteValue(savedQuote())));
  const std::string envelope =
      dir.file("envelope.json", contracts::Success(contracts::quoteValue(savedQuote())) + "\n");
  std::string withError = contracts::Success(contracts::quoteValue(savedQuote()));
  // Inserting before the last character puts the member inside the outer object: `{"data":{...}}`
  // becomes `{"data":{...},"error":null}`. A null error beside the data is still expected to be
  // refused.
  withError.insert(withError.size() - 1, ",\"error\":null");
  const std::string errorMember = dir.file("error.json", withError);
  auto extra = contracts::quoteValue(savedQuote());
  // One unknown member on an otherwise valid quote, so this file is refused for the extra name
  // alone.
  extra.add("note", json::Value::string("x"));
  const std::string extraMember = dir.file("extra.json", json::write(extra));

  const std::string ok = kQuoteId + " " + kKey;
  // The text is the same whatever reason `usage` was given, so these rows prove a refusal but not
  // which rule caused it.
  const std::string usageText = usage().text();
  const std::string invalid = "INPUT_INVALID: 任务参数无效";
  // The punctuated key is 9 characters plus 7 zeros, exactly 16, and uses each of `_ . : -` once.
  // The key with a slash is also 16 long, so only its character set can fail it. At the top, 128
  // passes and 129 does not.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--quote", kQuoteId, "--idempotency-key", kKey}, ok},
      {{"--idempotency-key=" + kKey, "--quote=" + kQuoteId}, ok},
      {{"--quote", kQuoteId, "--idempotency-key", std::string(128, 'K')},
       kQuoteId + " " + std::string(128, 'K')},
      {{"--quote", kQuoteId, "--idempotency-key", "a_b.c:d-e" + std::string(7, '0')},
       kQuoteId + " a_b.c:d-e0000000"},
      {{"--input", "@" + bare, "--idempotency-key", kKey}, ok},
      {{"--input=@" + envelope, "--idempotency-key", kKey}, ok},
      // Missing, short, long or malformed keys, and bad quote ids.
      {{"--quote", kQuoteId}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", kKey.substr(1)}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", std::string(129, 'K')}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", "abcdefgh/jklmnop"}, usageText},
      {{"--quote", "quo_X", "--idempotency-key", kKey}, usageText},
      {{"--quote=", "--idempotency-key", kKey}, usageText},
      {{"--input", "@" + bare}, usageText},
      // Exactly one source of the quote, each option once, nothing else.
      {{"--quote", kQuoteId, "--input", "@" + bare, "--idempotency-key", kKey}, usageText},
      {{"--idempotency-key", kKey}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", kKey, "--idempotency-key", kKey}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", kKey, "--quote=" + kQuoteId}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", kKey, "extra"}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key", kKey, "--timeout", "5s"}, usageText},
      {{"--quote", kQuoteId, "--idempotency-key"}, usageText},
      {{"--input", bare, "--idempotency-key", kKey}, usageText},
      {{"--input=", "--idempotency-key", kKey}, usageText},
      // The saved quote itself.
      {{"--input", "@" + dir.path() + "/missing.json", "--idempotency-key", kKey},
       "INPUT_INVALID: 报价输入文件无法读取"},
      {{"--input", "@" + errorMember, "--idempotency-key", kKey}, invalid},
      {{"--input", "@" + extraMember, "--idempotency-key", kKey}, invalid},
      {{"--input", "@" + dir.file("broken.json", "{"), "--idempotency-key", kKey}, invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.want) << ::testing::PrintToString(c.args);
}

// Runs `tasks <sub>` with a signed-out credential store under a scratch configuration directory. The
// media API address is closed, so a request that got out would fail differently.
Outcome runSignedOut(std::string_view sub, std::vector<std::string> args, const config::Public& cfg,
                     bool json = false) {
  // A new directory for each call keeps one case's configuration or session from reaching the
  // next. It lives until the run in the return statement has finished.
  test::TempDir dir;
  args.insert(args.begin(), {"tasks", std::string(sub)});
  // Goes last, even behind the task id, which works because global options are accepted wherever
  // they stand.
  if (json) args.push_back("--json");
  // An empty field is still passed as a variable set to an empty string, and the tests rely on
  // that being reported as missing.
  return fakes::runLine({.args = std::move(args),
                         .env = {{"XDG_CONFIG_HOME", dir.path()},
                                 {"KELTO_API_URL", cfg.apiUrl},
                                 {"KELTO_CORVANE_URL", cfg.corvaneUrl},
                                 {"KELTO_APP_ID", cfg.appId}}});
}

// The values are positional: media API address, Corvane address, application id. Plain HTTP is
// accepted here only because the host is loopback.
const config::Public kConfigured = {"http://127.0.0.1:9", "http://127.0.0.1:9", "app-1", ""};

TEST(RunTasks, ArgumentsAreCheckedFirst) {
  // Without an application id a command line that passed its checks stops at the configuration.
  const config::Public noAppId = {"http://127.0.0.1:9", "http://127.0.0.1:9", "", ""};
  // With the media API address set, arguments are read before the sign-in settings are checked.
  // That is why `wait --timeout 0s` gives a usage error here, yet stops at the configuration when
  // nothing is set.
  const std::string passed = "CONFIG_MISSING: 请设置 KELTO_APP_ID\n";
  const std::string refused = usage().text() + "\n";
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    // True means only that the line was read; the run still fails, with `passed` instead of
    // `refused`. The timeout rows straddle both bounds: 999ms and 24h0m0.001s each miss by one
    // millisecond. 99999999999 is refused because it does not fit the int that holds the limit.
    bool ok;
  } cases[] = {
      {"create", {"--quote", kQuoteId, "--idempotency-key", kKey}, true},
      {"create", {"--quote", kQuoteId}, false},
      {"get", {kTaskId}, true},
      {"get", {"tsk_X"}, true},  // the id's form is the client's to check
      {"get", {}, false},
      {"get", {kTaskId, kTaskId}, false},
      {"get", {"--timeout", "5s", kTaskId}, false},
      {"cancel", {kTaskId}, true},
      {"cancel", {}, false},
      {"outputs", {kTaskId}, true},
      {"outputs", {kTaskId, "x"}, false},
      {"billing", {kTaskId}, true},
      {"billing", {}, false},
      {"list", {}, true},
      {"list", {"--after", kTaskId, "--limit", "5"}, true},
      {"list", {"--limit=101"}, true},  // the range is the client's to check
      {"list", {"--limit", "-1"}, true},
      {"list", {"x"}, false},
      {"list", {"--limit", "20", "x"}, false},
      {"list", {"--limit", "abc"}, false},
      {"list", {"--limit", "1.5"}, false},
      {"list", {"--limit="}, false},
      {"list", {"--limit", "99999999999"}, false},
      {"list", {"--after"}, false},
      {"wait", {kTaskId}, true},
      {"wait", {"--timeout", "1s", kTaskId}, true},
      {"wait", {"--timeout=24h", kTaskId}, true},
      {"wait", {"--timeout", "1h30m", kTaskId}, true},
      {"wait", {"--timeout", "1.5s", kTaskId}, true},
      {"wait", {"--timeout", "0s", kTaskId}, false},
      {"wait", {"--timeout", "999ms", kTaskId}, false},
      {"wait", {"--timeout", "25h", kTaskId}, false},
      {"wait", {"--timeout", "24h0m0.001s", kTaskId}, false},
      {"wait", {"--timeout", "-5s", kTaskId}, false},
      {"wait", {"--timeout", "5", kTaskId}, false},
      {"wait", {"--timeout", "", kTaskId}, false},
      // Options come before the task id: after it they are positional.
      {"wait", {kTaskId, "--timeout", "5s"}, false},
      {"wait", {}, false},
      {"delete", {kTaskId}, false},
  };
  for (const auto& c : cases) {
    auto o = runSignedOut(c.sub, c.args, noAppId);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.ok ? passed : refused) << c.sub << " " << ::testing::PrintToString(c.args);
  }
}

// All settings are present, so the next stop is the client. A signed-out user with a bad id must
// see INPUT_INVALID; AUTH_REQUIRED there would mean the check had moved behind sign-in. `billing`
// has rows of its own because it does not go through `runTask`.
TEST(RunTasks, StopsBeforeTheNetwork) {
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    std::string code;
  } cases[] = {
      {"create", {"--quote", kQuoteId, "--idempotency-key", kKey}, "AUTH_REQUIRED"},
      {"get", {kTaskId}, "AUTH_REQUIRED"},
      {"cancel", {kTaskId}, "AUTH_REQUIRED"},
      {"wait", {"--timeout", "1s", kTaskId}, "AUTH_REQUIRED"},
      {"list", {}, "AUTH_REQUIRED"},
      {"outputs", {kTaskId}, "AUTH_REQUIRED"},
      {"billing", {kTaskId}, "AUTH_REQUIRED"},
      // Refused by the client before it signs in.
      {"get", {"tsk_X"}, "INPUT_INVALID"},
      {"billing", {"tsk_X"}, "INPUT_INVALID"},
      {"list", {"--limit", "101"}, "INPUT_INVALID"},
      {"list", {"--after", "x"}, "INPUT_INVALID"},
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      auto o = runSignedOut(c.sub, c.args, kConfigured, json);
      EXPECT_EQ(o.status, 1);
      // A failure goes to standard output as JSON and to standard error as text; the other stream
      // must stay empty.
      const std::string& shown = json ? o.out : o.err;
      EXPECT_EQ(json ? o.err : o.out, "");
      // Only the code and the delimiter after it are compared, so the message may be reworded
      // without breaking this test.
      EXPECT_TRUE(shown.starts_with(json ? "{\"error\":{\"code\":\"" + c.code + "\"" : c.code + ": "))
          << c.sub << " " << ::testing::PrintToString(c.args) << ": " << shown;
    }
  }
  // With only the Corvane address empty, the missing setting must be reported ahead of the missing
  // session.
  auto o = runSignedOut("get", {kTaskId}, {"http://127.0.0.1:9", "", "app-1", ""});
  EXPECT_EQ(o.err, "CONFIG_MISSING: 请设置 KELTO_CORVANE_URL\n");
}

// The whole command line: `tasks create` is checked, saved quote included, before any configuration is
// read (there is no configuration directory here, so a line that passed stops at the configuration).
TEST(RunTasks, CreateReaderRunsBeforeTheConfiguration) {
  const auto run = fakes::runLineErr;
  EXPECT_EQ(run({"tasks", "create", "--quote", kQuoteId, "--idempotency-key", "short"}),
            usage().text() + "\n");
  // The file error, not a configuration error, shows that the saved quote is opened before the
  // configuration is looked at.
  EXPECT_EQ(run({"tasks", "create", "--input", "@/nonexistent/kelto/quote.json", "--idempotency-key", kKey}),
            "INPUT_INVALID: 报价输入文件无法读取\n");
  EXPECT_THAT(run({"tasks", "create", "--quote", kQuoteId, "--idempotency-key", kKey}),
              fakes::stoppedAtConfiguration());
  // The other subcommands check their option names first, the rest after the configuration.
  EXPECT_EQ(run({"tasks", "get", "--quote", kQuoteId}), usage().text() + "\n");
  // The missing task id goes unreported here, while the same line is a usage error once the media
  // API address is set.
  EXPECT_THAT(run({"tasks", "get"}), fakes::stoppedAtConfiguration());
  EXPECT_THAT(run({"tasks", "wait", "--timeout", "0s", kTaskId}), fakes::stoppedAtConfiguration());
}

}  // namespace
}  // namespace kelto::command
