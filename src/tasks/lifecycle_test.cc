/*
 * Tests the record rules first as plain functions, then the client calls against a scripted
 * server, and last Wait on a fake clock. Most tests are tables of cases whose label is printed on
 * failure. The server repeats its last scripted reply when more requests come, and each new script
 * also clears the list of seen requests, so the checks on that list cover only what followed the
 * latest script. Wait's tests read the pauses recorded by the fake clock, so no real time passes.
 */
#include "tasks/lifecycle.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tasks/client.h"
#include "tasks/fakes.h"

namespace kelto::tasks {
namespace {

using namespace fakes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A function that returns a value cannot use ASSERT, so a refused record is reported and a zero
// Task stands in, which avoids reading an empty optional.
Task parsed(const json::Value& v) {
  auto t = readTask(&v);
  EXPECT_TRUE(t);
  return t.value_or(Task{});
}

TEST(ValidTask, ValueRules) {
  // Dereferenced without a check, so the literals passed in must be valid timestamps.
  const auto at = [](const char* text) { return *contracts::parseTimestamp(text); };
  struct Case {
    std::string label;
    // Edits the record after it was parsed, so the reader has no part in the result and validTask
    // is tested alone.
    std::function<void(Task&)> edit;
    bool ok;
  } cases[] = {
      {"sample", [](Task&) {}, true},
      {"updated in another offset, same instant as created",
       [&](Task& t) { t.updatedAt = at("2026-01-02T11:04:05+08:00"); }, true},
      {"updated one second before created", [&](Task& t) { t.updatedAt = at("2026-01-02T03:04:04Z"); },
       false},
      {"no creation time", [](Task& t) { t.createdAt = {}; }, false},
      {"no update time", [](Task& t) { t.updatedAt = {}; }, false},
      {"generation done", [](Task& t) { t.generationState = "done"; }, false},
      {"delivery in another case", [](Task& t) { t.deliveryState = "Ready"; }, false},
      {"billing empty", [](Task& t) { t.billingState.clear(); }, false},
      {"error code", [](Task& t) { t.errorCode = "E1_X"; }, true},
      {"error code E1x", [](Task& t) { t.errorCode = "E1x"; }, false},
      {"error code empty", [](Task& t) { t.errorCode = ""; }, false},
      {"task id of another kind", [](Task& t) { t.id = kQuoteId; }, false},
      {"quote id upper case", [](Task& t) { t.quoteId = "quo_" + std::string(32, 'A'); }, false},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so no edit carries over into the next.
    Task t = parsed(sampleTask());
    c.edit(t);
    EXPECT_EQ(validTask(t), c.ok) << c.label;
  }
}

// updatedAt is given in another offset: 11:04:06+08:00 is one second after the creation at
// 03:04:05Z. It has to come back with its own offset, not turned into UTC.
TEST(ValidTask, RecordRoundTrip) {
  const json::Value v = with(sampleTask(), "errorCode", str("GEN_FAILED"));
  EXPECT_EQ(json::write(taskValue(parsed(v))), json::write(json::Value::object({
                                                   {"billingState", str("reserved")},
                                                   {"cancelRequested", json::Value::boolean(false)},
                                                   {"createdAt", str("2026-01-02T03:04:05Z")},
                                                   {"deliveryState", str("pending")},
                                                   {"errorCode", str("GEN_FAILED")},
                                                   {"generationState", str("running")},
                                                   {"id", str(kTaskId)},
                                                   {"quoteId", str(kQuoteId)},
                                                   {"updatedAt", str("2026-01-02T11:04:06+08:00")},
                                               })));
  // The plain sample has no error code, and the member must then be left out entirely, not written
  // as null.
  EXPECT_EQ(json::write(taskValue(parsed(sampleTask()))).find("errorCode"), std::string::npos);
}

// Tests both ends of the length range: 16 and 8 + 120 = 128 characters pass, 15 and 129 do not.
// The key with a slash has 20 characters, so only the slash can refuse it. The last case puts a
// task id where a quote id belongs.
TEST(ValidCreateInput, KeyAndQuoteForms) {
  EXPECT_TRUE(ValidCreateInput(kQuoteId, std::string(16, 'k')));
  EXPECT_TRUE(ValidCreateInput(kQuoteId, "Az09_.:-" + std::string(120, 'k')));
  EXPECT_FALSE(ValidCreateInput(kQuoteId, std::string(15, 'k')));
  EXPECT_FALSE(ValidCreateInput(kQuoteId, std::string(129, 'k')));
  EXPECT_FALSE(ValidCreateInput(kQuoteId, "key/0123456789abcdef"));
  EXPECT_FALSE(ValidCreateInput(kTaskId, kKey));
}

// Several cases differ in a single state to show which one decides: succeeded / ready rests with
// settled but not with settling, and cancelled / pending rests with settled but not with reserved.
// The last three rest through review, unknown and a failed delivery, although no charge is
// settled.
TEST(AtRest, EndConditions) {
  struct Case {
    std::string gen, delivery, billing;
    bool rest;
  } cases[] = {
      {"running", "pending", "reserved", false},   {"succeeded", "storing", "settled", false},
      {"succeeded", "ready", "settled", true},     {"succeeded", "ready", "settling", false},
      {"failed", "pending", "released", true},     {"cancelled", "pending", "settled", true},
      {"cancelled", "pending", "reserved", false}, {"queued", "pending", "review", true},
      {"unknown", "pending", "reserved", true},    {"running", "failed", "reserved", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atRest(parsed(sampleTask(c.gen, c.delivery, c.billing))), c.rest)
        << c.gen << " / " << c.delivery << " / " << c.billing;
  }
}

// Gives these tests their suite name and serves as the base of Waiting.
class Lifecycle : public ClientTest {};

TEST_F(Lifecycle, CreateChecksInputAndAnswer) {
  for (const std::string& key : {std::string(15, 'k'), std::string("key/0123456789abcdef")}) {
    auto t = client.Create(ctx, kQuoteId, key);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, "INPUT_INVALID");
  }
  // An untouched session shows that the key was refused before the client even asked for the
  // signed-in user.
  EXPECT_EQ(session.calls, 0) << "nothing sent";

  struct Case {
    std::string label;
    Reply reply;
    // The expected error code; empty means the call must succeed.
    std::string code;
  } cases[] = {
      {"the task", ok(sampleTask()), ""},
      {"a task of another quote", ok(with(sampleTask(), "quoteId", str("quo_" + std::string(32, 'f')))),
       "SUBMISSION_UNCONFIRMED"},
      {"an invalid task", ok(with(sampleTask(), "generationState", str("done"))), "SUBMISSION_UNCONFIRMED"},
      {"quote already used", {409, R"({"error":{"code":"QUOTE_CLAIMED"}})"}, "QUOTE_CLAIMED"},
      {"key reused for another request",
       {409, R"({"error":{"code":"IDEMPOTENCY_CONFLICT"}})"},
       "IDEMPOTENCY_CONFLICT"},
  };
  for (const auto& c : cases) {
    // The first refused answers come with status 200 and are turned into SUBMISSION_UNCONFIRMED by
    // Create itself; the 409 codes are in the server allowlist and pass through unchanged.
    server.script({c.reply});
    auto t = client.Create(ctx, kQuoteId, kKey);
    EXPECT_EQ(t ? "" : t.error().code, c.code) << c.label;
  }
}

TEST_F(Lifecycle, GetAndCancelCheckTheTask) {
  // Get and Cancel have the same signature and must apply the same checks, so one loop runs both
  // through member pointers.
  for (auto op : {&Client::Get, &Client::Cancel}) {
    auto bad = (client.*op)(ctx, "tsk_X");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "INPUT_INVALID");

    // The record is valid in itself; only its id differs from the one asked for.
    server.script({ok(sampleTask("running", "pending", "reserved", "tsk_" + std::string(32, 'f')))});
    auto other = (client.*op)(ctx, kTaskId);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "UPSTREAM_INVALID");

    server.script({ok(with(sampleTask(), "cancelRequested", json::Value::boolean(true)))});
    auto t = (client.*op)(ctx, kTaskId);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->cancelRequested);
  }
  // Only the request after the last script is left, which is the successful Cancel, as Cancel
  // comes second in the loop.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/tasks/" + kTaskId + "/cancel");
  EXPECT_EQ(seen[0].body, "");
}

// Ids of one repeated character have an obvious order, taskId('a') before taskId('b'), which the
// page cases rely on.
std::string taskId(char c) {
  return "tsk_" + std::string(32, c);
}

// Checks nothing, so it can also build the broken pages that List must refuse.
json::Value page(std::vector<std::string> ids, std::string cursor) {
  json::Value items = json::Value::array();
  for (auto& id : ids) items.push(sampleTask("running", "pending", "reserved", id));
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", str(std::move(cursor)));
  return v;
}

TEST_F(Lifecycle, ListChecksBoundsQueryAndPage) {
  // One step outside each end of the limit range, 0 and 101, and a cursor that is not a task id.
  for (auto [after, limit] : {std::pair{"", 0}, {"", 101}, {"tsk_X", 20}}) {
    auto l = client.List(ctx, after, limit);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, "INPUT_INVALID");
  }
  EXPECT_EQ(session.calls, 0);

  // One scripted reply serves both calls below; an empty page without a cursor is valid for either
  // query.
  server.script({ok(page({}, ""))});
  ASSERT_TRUE(client.List(ctx, "", 20));
  ASSERT_TRUE(client.List(ctx, taskId('1'), 100));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/tasks?limit=20");
  EXPECT_EQ(seen[1].target, "/v1/tasks?after=" + taskId('1') + "&limit=100");

  // In ascending order, so {b, a} is a descending page and {a, b} after cursor a repeats the
  // cursor's own task.
  const std::string a = taskId('a'), b = taskId('b'), c = taskId('c');
  struct Case {
    std::string label, after;
    int limit;
    json::Value answer;
    bool ok;
  } cases[] = {
      {"end of the list", "", 2, page({}, ""), true},
      {"a page with a cursor", "", 2, page({a, b}, b), true},
      {"the last page after a cursor", a, 2, page({b, c}, ""), true},
      {"empty page with a cursor", "", 2, page({}, a), false},
      {"cursor not the last id", "", 2, page({a, b}, a), false},
      {"cursor of another form", "", 2, page({a}, "next"), false},
      {"descending ids", "", 2, page({b, a}, ""), false},
      {"repeated id", "", 2, page({a, a}, ""), false},
      {"an id equal to after", a, 2, page({a, b}, ""), false},
      {"more than the limit", "", 2, page({a, b, c}, ""), false},
      {"null items", "", 2, with(page({}, ""), "items", json::Value::null()), false},
      {"invalid task", "", 2,
       with(page({}, ""), "items", json::Value::array({with(sampleTask(), "id", str("x"))})), false},
  };
  for (const auto& k : cases) {
    server.script({ok(k.answer)});
    auto l = client.List(ctx, k.after, k.limit);
    EXPECT_EQ(l.has_value(), k.ok) << k.label;
    if (!l) {
      // List reports a page that breaks the rules as a bad answer, not as bad input, since the
      // arguments here are valid.
      EXPECT_EQ(l.error().code, "UPSTREAM_INVALID") << k.label;
    }
  }
}

// Wait, with a clock that only moves when the client sleeps.
class Waiting : public Lifecycle {
 protected:
  // Replaces the client's clock before each test, so that deadlines and pauses both run on fake
  // time.
  void SetUp() override { client.clock = clock.clock(); }

  // Ten minutes is well above the longest run of pauses in these tests, 2 + 4 + 8 + 16 + 32 = 62
  // seconds, so the default timeout does not interfere.
  Result<Task> wait(milliseconds timeout = std::chrono::minutes(10)) {
    return client.Wait(ctx, kTaskId, &progress, timeout);
  }
  // Turns seconds into the milliseconds the clock records, so the two lists compare directly.
  static std::vector<milliseconds> pauses(const std::vector<long long>& s) {
    std::vector<milliseconds> out;
    for (long long x : s) out.push_back(seconds(x));
    return out;
  }

  FakeClock clock;
  Capture progress;
};

// CAPACITY_EXCEEDED is not in the server allowlist, so the client reports its own
// SERVICE_UNAVAILABLE, which is retryable.
const Reply kBusy{503, R"({"error":{"code":"CAPACITY_EXCEEDED"}})"};

// Four polls give three lines, because the second answer repeats the first status, and three
// pauses, because none follows the answer at rest.
TEST_F(Waiting, WritesEachNewStatusAndStopsAtRest) {
  server.script(
      {ok(sampleTask("running", "pending", "reserved")), ok(sampleTask("running", "pending", "reserved")),
       ok(sampleTask("succeeded", "storing", "settled")), ok(sampleTask("succeeded", "ready", "settled"))});
  auto t = wait();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->deliveryState, "ready");
  EXPECT_EQ(progress.text,
            "任务状态：running / pending / reserved\n"
            "任务状态：succeeded / storing / settled\n"
            "任务状态：succeeded / ready / settled\n");
  EXPECT_EQ(clock.waits, pauses({2, 2, 2}));
}

// Polls fall at 0, 2, 4, 6 and 8 seconds. The deadline at 9 cuts the last pause to one second, and
// no sixth request follows.
TEST_F(Waiting, StoredOutputsAreAwaitedUntilTheTimeout) {
  server.script({ok(sampleTask("succeeded", "storing", "settled"))});
  auto t = wait(seconds(9));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "WAIT_INTERRUPTED");
  EXPECT_EQ(t.error().message, "等待已结束，后台任务继续；可用 tasks get 查询");
  EXPECT_EQ(clock.waits, pauses({2, 2, 2, 2, 1}));
  EXPECT_EQ(server.seen().size(), 5u);
  EXPECT_EQ(progress.text, "任务状态：succeeded / storing / settled\n");
}

TEST_F(Waiting, ReviewEndsAtOnce) {
  server.script({ok(sampleTask("queued", "pending", "review"))});
  // Passes no progress output, which Wait must accept.
  auto t = client.Wait(ctx, kTaskId, nullptr, seconds(60));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->billingState, "review");
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(Waiting, RetriesRetryableFailuresWithGrowingPauses) {
  const Reply done = ok(sampleTask("failed", "pending", "released"));
  const Reply running = ok(sampleTask());
  // A busy reply like kBusy, with a delay in seconds added.
  const auto after = [](long long s) {
    return Reply{503, R"({"error":{"code":"CAPACITY_EXCEEDED"}})", {{"Retry-After", std::to_string(s)}}};
  };
  struct Case {
    std::string label;
    std::vector<Reply> script;
    std::string code;
    // The expected pauses in seconds. With six failures there are only five, since the sixth is
    // returned at once. In the reset case the running answer sets the count back to zero, so the
    // pause after the next failure is 2 again, not 8. The HTML answer ends the wait despite its
    // Retry-After of 60, because it is not a valid error answer.
    std::vector<long long> pauses;
  } cases[] = {
      {"six failures in a row", {kBusy}, "SERVICE_UNAVAILABLE", {2, 4, 8, 16, 32}},
      {"a success resets the count", {kBusy, kBusy, running, kBusy, done}, "", {2, 4, 2, 2}},
      {"Retry-After sets the first pause", {after(60), done}, "", {60}},
      {"Retry-After below the backoff", {kBusy, kBusy, kBusy, after(10), done}, "", {2, 4, 8, 16}},
      {"Retry-After of zero", {after(0), done}, "", {2}},
      {"429 with a date in the past",
       {{429, "{}", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}}, done},
       "",
       {2}},
      {"not found ends the wait", {{404, R"({"error":{"code":"TASK_NOT_FOUND"}})"}}, "TASK_NOT_FOUND", {}},
      {"a broken answer ends the wait",
       {{503, "<html></html>", {{"Retry-After", "60"}}, "text/html"}},
       "UPSTREAM_INVALID",
       {}},
      {"another account ends the wait",
       {{401, R"({"error":{"code":"AUTH_ACCOUNT_MISMATCH"}})"}},
       "AUTH_ACCOUNT_MISMATCH",
       {}},
  };
  for (const auto& c : cases) {
    server.script(c.script);
    // The clock is shared by all cases, so the recorded pauses are cleared. Its time runs on,
    // which does no harm because Wait takes its deadline from the current time.
    clock.waits.clear();
    auto t = wait();
    EXPECT_EQ(t ? "" : t.error().code, c.code) << c.label;
    EXPECT_EQ(clock.waits, pauses(c.pauses)) << c.label;
  }
}

// The server asks for 60 seconds but only 3 are left, so the client sleeps 3 and then gives up.
TEST_F(Waiting, TimeoutCutsALongPauseShort) {
  server.script({{503, "{}", {{"Retry-After", "60"}}}});
  auto t = wait(seconds(3));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "WAIT_INTERRUPTED");
  EXPECT_EQ(clock.waits, pauses({3}));
}

TEST_F(Waiting, CancellationEndsTheWait) {
  // Interrupted while sleeping.
  server.script({ok(sampleTask())});
  // Acts like a sleep broken off by the user: it cancels the context and returns false, which Wait
  // must take as the end.
  client.clock.wait = [](const platform::Context& c, platform::Time) {
    c.cancel();
    return false;
  };
  auto t = wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "WAIT_INTERRUPTED");
  EXPECT_EQ(server.seen().size(), 1u);

  // Already cancelled: nothing is asked.
  server.script({ok(sampleTask())});
  // ctx is still cancelled from the first half, so Wait has to stop before its first request.
  t = wait();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "WAIT_INTERRUPTED");
  EXPECT_TRUE(server.seen().empty());
}

}  // namespace
}  // namespace kelto::tasks
