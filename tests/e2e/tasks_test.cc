// Paid generation end to end: quote, task creation under an idempotency key, waiting, outputs and
// billing, through the kelto binary, the real Secret Service of the test bus and the sandbox.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "harness.h"

namespace kelto::e2e {
namespace {

// Drives paid image generation through the binary: sign in, save a quote to a file, create a task
// from it under an idempotency key, then wait for it and read its results. The quote file and this
// key are the whole identity of a creation, so tests repeat a command with both unchanged to show
// that it yields the same task. The pace of the sandbox's tasks and its faults are set by control
// requests, and their place before or after the creation decides which command meets them.
const std::string kKey = "demo-key-0000000000000001";

class PaidGeneration : public SandboxSuite {
 protected:
  // Steps of 0 seconds let tasks finish at once; tests that need a task to stay unfinished raise
  // the value before they create it. Login comes last because it needs the sandbox running and the
  // signed-out state prepared.
  void SetUp() override {
    startSignedOut();
    sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
    const auto in = run({"auth", "login", "--json"});
    ASSERT_EQ(in.status, 0) << in.err;
  }

  // Asks for an image quote and saves it as `tasks create --input` reads it.
  std::string quoteFile() {
    auto q = run({"quotes", "create", "--model", "aurelle-image-3", "--prompt", "a lighthouse at dawn",
                  "--budget-points", "100", "--json"});
    // A fatal assertion can't be used in a function that returns a value, so a failed quote is
    // recorded here and the caller goes on to fail at its own status check.
    EXPECT_EQ(q.status, 0) << q.err << q.out;
    const std::string path = home_.path() + "/quote.json";
    writeFile(path, q.out);
    return path;
  }
};

TEST_F(PaidGeneration, QuoteCreateWaitOutputsBilling) {
  const std::string quote = quoteFile();
  auto created = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(created.status, 0) << created.err << created.out;
  const std::string id = field(created.out, "id");
  ASSERT_TRUE(id.starts_with("tsk_")) << created.out;

  auto waited = run({"tasks", "wait", "--timeout", "60s", id, "--json"});
  ASSERT_EQ(waited.status, 0) << waited.err;
  // Success is read from the state as well as the exit status, and the outputs and billing below
  // depend on it: assets and settled amounts are expected of a finished task.
  EXPECT_EQ(field(waited.out, "generationState"), "succeeded") << waited.out;

  auto outputs = run({"tasks", "outputs", id, "--json"});
  ASSERT_EQ(outputs.status, 0) << outputs.err;
  EXPECT_NE(outputs.out.find("\"ast_"), std::string::npos) << outputs.out;

  auto billing = run({"tasks", "billing", id});
  ASSERT_EQ(billing.status, 0) << billing.err;
  EXPECT_TRUE(billing.out.starts_with("任务：" + id + "\n费用来源：Corvane\n费用状态：")) << billing.out;
  EXPECT_EQ(billing.out.find("待确认"), std::string::npos) << billing.out;  // settled: every amount known

  // The same command with the same key returns the same task.
  auto again = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(field(again.out, "id"), id);
}

TEST_F(PaidGeneration, UnconfirmedCreationIsRecoveredWithTheSameKey) {
  const std::string quote = quoteFile();
  // The drop hits the creation request itself, so the CLI can't know whether a task was made. It
  // must report that doubt with its own code rather than as a plain failure, which tells the user
  // to repeat the command with the same key.
  sandbox_->control("POST", "/_sandbox/faults", R"({"route":"POST /v1/tasks","drop":true})");
  auto lost = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("\"code\":\"SUBMISSION_UNCONFIRMED\""), std::string::npos) << lost.out;
  auto recovered = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_TRUE(field(recovered.out, "id").starts_with("tsk_"));
  // One request from each of the two runs: the CLI did not repeat the lost creation by itself.
  EXPECT_EQ(sandbox_->requests("POST /v1/tasks"), 2);
  auto list = run({"tasks", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string id = field(recovered.out, "id");
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  // The first and last match being at the same position means a single match, and the check above
  // shows that it is the recovered task.
  EXPECT_EQ(list.out.find("\"tsk_"), list.out.rfind("\"tsk_")) << list.out;  // one task, not two
}

TEST_F(PaidGeneration, WaitEndsAtItsTimeoutAndLeavesTheTaskRunning) {
  // A step of 600 seconds far outlasts the 2 second timeout below, so the wait can end only by
  // giving up.
  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":600})");
  const std::string quote = quoteFile();
  auto created = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = field(created.out, "id");
  auto waited = run({"tasks", "wait", "--timeout", "2s", id, "--json"});
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.out.find("\"code\":\"WAIT_INTERRUPTED\""), std::string::npos) << waited.out;
  EXPECT_FALSE(waited.err.empty());  // status lines went to standard error
  auto got = run({"tasks", "get", id, "--json"});
  ASSERT_EQ(got.status, 0) << got.err;
  // Giving up the wait is local to the CLI: the task is read again to show that the timeout did
  // not cancel it.
  EXPECT_NE(field(got.out, "generationState"), "cancelled");
}

TEST_F(PaidGeneration, WaitBacksOffOnServiceUnavailable) {
  const std::string quote = quoteFile();
  auto created = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = field(created.out, "id");
  // Set after the creation so that the polls meet it. The first two polls get 503 with a one
  // second Retry-After and the third gets through, hence at least 3 requests below; more are
  // allowed because the task may need further polls.
  sandbox_->control(
      "POST", "/_sandbox/faults",
      R"({"route":"GET /v1/tasks/*","status":503,"code":"OVERLOADED","headers":{"Retry-After":"1"},"count":2})");
  auto waited = run({"tasks", "wait", "--timeout", "60s", id, "--json"});
  ASSERT_EQ(waited.status, 0) << waited.err << waited.out;
  EXPECT_EQ(field(waited.out, "generationState"), "succeeded");
  EXPECT_GE(sandbox_->requests("GET /v1/tasks/*"), 3);
}

TEST_F(PaidGeneration, WaitEndsOnCtrlCAndLeavesTheTaskRunning) {
  sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":600})");
  const std::string quote = quoteFile();
  auto created = run({"tasks", "create", "--input", "@" + quote, "--idempotency-key", kKey, "--json"});
  ASSERT_EQ(created.status, 0) << created.err;
  auto p = startKelto({"tasks", "wait", field(created.out, "id"), "--json"}, sandbox_->env(), home_.path());
  // The status line on standard error shows that waiting has begun. An interrupt sent earlier
  // could reach the process while it is still starting and would not test the wait.
  ASSERT_TRUE(p->waitForErr("任务状态"));
  p->signal(SIGINT);
  // Ten seconds is far below the 600 second step, so an end within it comes from the interrupt and
  // not from the task.
  auto waited = p->wait(10);
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.out.find("\"code\":\"WAIT_INTERRUPTED\""), std::string::npos) << waited.out;
}

TEST_F(PaidGeneration, NothingIsSentForAnInvalidQuoteRequest) {
  auto q = run({"quotes", "create", "--model", "seed-icl-2.0", "--prompt", "你好", "--budget-points", "10"});
  EXPECT_EQ(q.status, 1);
  EXPECT_TRUE(q.err.starts_with("INPUT_INVALID: ")) << q.err;
  // The refusal alone would not show where it was made; the zero count shows that the CLI rejected
  // the input before contacting the service.
  EXPECT_EQ(sandbox_->requests("POST /v1/quotes"), 0);
}

}  // namespace
}  // namespace kelto::e2e
