// Paid generation over real TLS, driven by kelto's own task client so that every answer meets the checks
// kelto applies: quotes priced and hashed for the request sent, tasks moving on the sandbox clock to
// their charge, idempotent creation, list pages, cancellation and the faults tests rely on.
#include "task_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "api_routes.h"
#include "catalogue.h"
#include "contracts/hash.h"
#include "control.h"
#include "tasks/client.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;
using contracts::Rational;

// The quote route looks no asset up in the registry, so these ids need the right form but no
// uploaded asset behind them.
constexpr std::string_view kAsset1 = "ast_00000000000000000000000000000001";
constexpr std::string_view kAsset2 = "ast_00000000000000000000000000000002";

using test::member;

// An amount that does not parse becomes -1, which no expected price equals, so the comparison
// fails and shows a number instead of reading an empty optional.
Rational value(const contracts::ExactAmount& a) {
  return contracts::exactAmount(a).value_or(Rational(-1));
}

// A missing amount becomes the same -1, so a field the service left out cannot pass for an
// expected 0.
Rational value(const std::optional<contracts::ExactAmount>& a) {
  return a ? value(*a) : Rational(-1);
}

class PaidGeneration : public test::MediaApi {
 protected:
  void SetUp() override {
    test::MediaApi::SetUp();
    // The client is built once the base fixture is up and, in TearDown, dropped before the base
    // goes down, so it never outlives the service it talks to.
    client_ = keltoClient<tasks::Client>();
  }

  void TearDown() override {
    client_.reset();
    test::MediaApi::TearDown();
  }

  // The default budget has to stay above the prices the tests meet with it; the dearest is ten
  // seconds of video at 250 points. Assets and voice stay unset for the caller to add.
  static contracts::QuoteCreateRequest request(std::string model, std::string prompt,
                                               std::string options = "{}", std::string budget = "1000") {
    contracts::QuoteCreateRequest r;
    r.modelId = std::move(model);
    r.prompt = std::move(prompt);
    r.options = std::move(options);
    r.budgetPoints = std::move(budget);
    return r;
  }

  // A fresh quote for a short speech on the reservation method.
  std::string quoteId(std::string model = "lumen-tts-1.5", std::string prompt = "Good morning") {
    auto q = client_->Quote(ctx_, request(std::move(model), std::move(prompt)));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed quote the empty id makes the caller's task creation fail
    // too.
    EXPECT_TRUE(q) << q.error().text();
    return q ? q->id : std::string();
  }

  std::unique_ptr<tasks::Client> client_;
};

TEST_F(PaidGeneration, QuotesArePricedExactlyAndHashedOverTheBodyReceived) {
  struct Line {
    std::string unit, quantity;
    Rational points;
  };
  struct Case {
    contracts::QuoteCreateRequest request;
    std::vector<Line> lines;
  };
  // Three output images at 8 points make 24 and two input images at half a point make 1, so this
  // quote comes to 25 points.
  auto image = request("aurelle-image-3", "lighthouse", R"({"count":3})");
  image.assets = {{std::string(kAsset1), "v1"}, {std::string(kAsset2), "v7"}};
  // 120 characters at 1/20 point make 6, and the slot adds 200 because no task has used this voice
  // yet. The 1 is the voice's generation, which must match the trained one.
  auto voice = request("seed-icl-2.0", std::string(120, 'a'));
  voice.voice = contracts::InputVoice{1, trainedVoice()};
  const std::vector<Case> cases = {
      // Characters are code points: five of them, at 3/100 point each.
      {request("lumen-tts-1.5", "你好，世界"), {{"character", "5", Rational(3, 20)}}},
      {image, {{"output_image", "3", 24}, {"input_image", "2", 1}}},
      {request("motive-video-2.1", "waves", R"({"duration":10})"), {{"billable_second", "10", 250}}},
      {voice, {{"character", "120", 6}, {"voice_slot", "1", 200}}},
  };
  for (const auto& c : cases) {
    auto q = client_->Quote(ctx_, c.request);
    ASSERT_TRUE(q) << c.request.modelId << ": " << q.error().text();
    // This has to be fatal: the loop below indexes the answered lines by the number of expected
    // ones.
    ASSERT_EQ(q->lines.size(), c.lines.size()) << c.request.modelId;
    Rational sum = 0;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(q->lines[i].unit, c.lines[i].unit);
      EXPECT_EQ(q->lines[i].quantity, c.lines[i].quantity);
      EXPECT_EQ(value(q->lines[i].points), c.lines[i].points) << c.request.modelId << " line " << i;
      // The sum is built from the expected lines, not the answered ones, so the estimate is
      // checked independently. Rational keeps fractions such as 3/20 exact, so plain equality is
      // enough.
      sum += c.lines[i].points;
    }
    EXPECT_EQ(value(q->estimatedPoints), sum);
    // Only the upper bound matters here: 15 minutes is the most kelto accepts, and the sandbox's
    // own lifetime of 14 minutes 30 seconds stays below it.
    EXPECT_LE(q->expiresAt.time, now() + 15min);
  }

  // The hash is taken over the body as it arrived, whatever its spacing and member order.
  const std::string body =
      R"({ "prompt" : "Good morning", "modelId":"lumen-tts-1.5", "options":{"voice":"anna"},)"
      R"( "assets":[], "budgetPoints":"10" })";
  // Sent raw because the typed client writes the body itself. A service that parsed and rewrote
  // the JSON before hashing would lose the odd spaces and member order, and so give another hash.
  auto r = raw()->Post("/v1/quotes", signedHeaders(), body, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(member(r->body, {"data", "requestHash"}), contracts::RequestHash(body));
  EXPECT_EQ(member(r->body, {"data", "budgetPoints"}), "10");
}

TEST_F(PaidGeneration, RefusesQuotesWithTheCodesKeltoPassesOn) {
  auto unknownVoice = request("seed-icl-2.0", "hello");
  // This id passes the input rules, so the refusal comes from the voice registry and not from
  // decoding the request.
  unknownVoice.voice = contracts::InputVoice{1, "voc_X"};
  struct Case {
    contracts::QuoteCreateRequest request;
    std::string code;
  };
  // The route checks in a fixed order: model known, model published, voice given exactly when the
  // model needs one, voice usable, then price and budget. Each case passes the checks before the
  // one it aims at, which is why the missing voice gives INPUT_INVALID and not a pricing code.
  const std::vector<Case> cases = {
      {request("no-such-model", "x"), "MODEL_NOT_FOUND"},
      {request("brightloom-narrator-2", "x"), "MODEL_PAUSED"},
      {request("kestrel-paint-1.0", "x"), "MODEL_NOT_READY"},
      {request("seed-icl-1.0", "x"), "MODEL_INPUT_INVALID"},  // priced as a training, not here
      {request("aurelle-image-3", "x", R"({"count":5})"), "MODEL_INPUT_INVALID"},
      {request("lumen-tts-1.5", ""), "MODEL_INPUT_INVALID"},  // nothing to speak
      {request("motive-video-2.1", "x", "{}", "124.5"), "BUDGET_EXCEEDED"},
      {request("seed-icl-2.0", "hello"), "INPUT_INVALID"},  // needs the user's voice
      {unknownVoice, "VOICE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto q = client_->Quote(ctx_, c.request);
    ASSERT_FALSE(q) << c.request.modelId;
    EXPECT_EQ(q.error().code, c.code) << c.request.modelId;
  }
  // The budget holds exactly: 125 points fit a budget of 125.
  EXPECT_TRUE(client_->Quote(ctx_, request("motive-video-2.1", "x", "{}", "125")));

  const std::string valid = R"({"assets":[],"budgetPoints":"10","modelId":"lumen-tts-1.5","options":{},)"
                            R"("prompt":"hi"})";
  struct Raw {
    httplib::Headers headers;
    std::string body;
    int status;
    std::string code;
  };
  // The first two bodies are valid, so only the missing or unknown token can be refused. The last
  // two are signed in but break the body rules: the third cuts the closing brace to append an
  // unknown member, the fourth names the prompt twice.
  const std::vector<Raw> raws = {
      {{{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}}, valid, 401, "AUTH_EXPIRED"},
      {{{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Bearer at_nope"}},
       valid,
       401,
       "AUTH_EXPIRED"},
      {signedHeaders(), valid.substr(0, valid.size() - 1) + R"(,"seed":1})", 400, "INPUT_INVALID"},
      {signedHeaders(),
       R"({"assets":[],"budgetPoints":"10","modelId":"lumen-tts-1.5","options":{},)"
       R"("prompt":"hi","prompt":"ho"})",
       400, "INPUT_INVALID"},
  };
  for (const auto& c : raws) {
    auto r = raw()->Post("/v1/quotes", c.headers, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(member(r->body, {"error", "code"}), c.code) << c.body;
  }
  // Draft mode refuses even a model that is otherwise published. It comes last because quotes made
  // after it would be refused as well.
  state_.setDraft(true);
  auto draft = client_->Quote(ctx_, request("lumen-tts-1.5", "x"));
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().code, "MODEL_NOT_READY");
}

TEST_F(PaidGeneration, ATaskMovesToSettledOnTheSandboxClock) {
  const std::string quote = quoteId("lumen-tts-1.5", "Good morning");  // 12 characters: 9/25 point
  auto created = client_->Create(ctx_, quote, "key-lifecycle-0001");
  ASSERT_TRUE(created) << created.error().text();
  const std::string id = created->id;

  // The status text joins the generation, delivery and billing states, in that order.
  struct Step {
    std::string status;
    std::string outputs;
    std::string billing;
  };
  // One row per second from creation, at the default step of one second: queued, running,
  // generated, stored, settled. The sixth row repeats the fifth because a settled task moves no
  // further.
  const std::vector<Step> steps = {
      {"queued / pending / reserved", "pending", "reserved"},
      {"running / pending / reserved", "pending", "reserved"},
      {"succeeded / storing / reserved", "storing", "reserved"},
      {"succeeded / ready / settling", "ready", "settling"},
      {"succeeded / ready / settled", "ready", "settled"},
      {"succeeded / ready / settled", "ready", "settled"},
  };
  for (const auto& step : steps) {
    auto t = client_->Get(ctx_, id);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(tasks::statusText(*t), step.status);
    EXPECT_GE(t->updatedAt.time, t->createdAt.time);
    auto outputs = client_->Outputs(ctx_, id);
    ASSERT_TRUE(outputs) << outputs.error().text();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0].state, step.outputs);
    // An asset id must appear exactly when the output is ready; one shown earlier would point to
    // an asset not yet stored.
    EXPECT_EQ((*outputs)[0].assetId.has_value(), step.outputs == "ready");
    auto billing = client_->Billing(ctx_, id);
    ASSERT_TRUE(billing) << billing.error().text();
    EXPECT_EQ(billing->billingState, step.billing);
    // The reservation reads the same at each stage, even after settling: it records what was held,
    // not what is still held.
    EXPECT_EQ(value(billing->reservedPoints), Rational(9, 25));
    // The clock moves only after all three reads, so they describe the same stage and the first
    // row sees the task still queued.
    move(1s);
  }
  auto settled = client_->Billing(ctx_, id);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->lines.size(), 1u);
  EXPECT_EQ(settled->lines[0].unit, "character");
  EXPECT_EQ(value(settled->lines[0].quantity), 12);
  EXPECT_EQ(value(settled->actualPoints), Rational(9, 25));
  EXPECT_EQ(value(settled->releasedPoints), 0);

  // A failing generation gives its reservation back.
  auto failing = client_->Create(ctx_, quoteId("lumen-tts-1.5", "please FAIL"), "key-lifecycle-0002");
  ASSERT_TRUE(failing);
  auto waited = client_->Wait(ctx_, failing->id, nullptr, 1min);
  ASSERT_TRUE(waited) << waited.error().text();
  // A failed generation ends at the stored stage: its delivery never starts and it is not settled,
  // so the charge goes straight to released.
  EXPECT_EQ(tasks::statusText(*waited), "failed / pending / released");
  EXPECT_EQ(waited->errorCode, "GENERATION_FAILED");
  auto released = client_->Billing(ctx_, failing->id);
  ASSERT_TRUE(released);
  EXPECT_EQ(value(released->actualPoints), 0);
  EXPECT_EQ(value(released->releasedPoints), value(released->reservedPoints));
  auto failedOutputs = client_->Outputs(ctx_, failing->id);
  ASSERT_TRUE(failedOutputs);
  EXPECT_EQ((*failedOutputs)[0].state, "failed");

  // A voice is charged its slot only until a task has used it.
  auto voice = request("seed-icl-2.0", "hello");
  voice.voice = contracts::InputVoice{1, trainedVoice()};
  auto first = client_->Quote(ctx_, voice);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lines.size(), 2u);
  // Making the task is what uses up the slot, not quoting or finishing it: the clock does not move
  // before the next quote, which already drops the slot line.
  ASSERT_TRUE(client_->Create(ctx_, first->id, "key-lifecycle-0003"));
  auto again = client_->Quote(ctx_, voice);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->lines.size(), 1u);
  EXPECT_EQ(again->lines[0].unit, "character");
}

TEST_F(PaidGeneration, DirectCreditsBookWholePointsAndCarryTheRest) {
  // 50 characters at 1/100: half a point, below one, so nothing is booked and it is carried.
  steer("/_sandbox/tasks", R"({"stepSeconds":0})");
  auto carried =
      client_->Create(ctx_, quoteId("lumen-tts-1.5-flash", std::string(50, 'a')), "key-direct-000001");
  ASSERT_TRUE(carried) << carried.error().text();
  // With a step of 0 the task is final as soon as it is created, so no clock move is needed before
  // reading its charge.
  EXPECT_EQ(tasks::statusText(*carried), "succeeded / ready / settled");
  auto first = client_->Billing(ctx_, carried->id);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->directConsumption);
  EXPECT_EQ(first->directConsumption->state, "carried");
  EXPECT_EQ(value(first->settledPoints), 0);
  EXPECT_EQ(value(first->unbilledRemainderPoints), Rational(1, 2));

  // 60 more characters: 1/2 + 3/5 = 11/10, so one point is booked and 1/10 carried on.
  steer("/_sandbox/tasks", R"({"stepSeconds":2})");
  auto booked =
      client_->Create(ctx_, quoteId("lumen-tts-1.5-flash", std::string(60, 'b')), "key-direct-000002");
  ASSERT_TRUE(booked);
  auto pending = client_->Billing(ctx_, booked->id);
  ASSERT_TRUE(pending) << pending.error().text();
  // Direct credits reserve nothing, so until the charge is fixed the billing is pending and has no
  // actual amount.
  EXPECT_EQ(pending->billingState, "pending");
  EXPECT_FALSE(pending->actualPoints);
  // Three steps of two seconds take the task from queued through running and generated to stored,
  // where the consumption is fixed but not yet confirmed.
  move(6s);
  auto prepared = client_->Billing(ctx_, booked->id);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->billingState, "settling");
  ASSERT_TRUE(prepared->directConsumption);
  EXPECT_EQ(prepared->directConsumption->state, "prepared");
  EXPECT_EQ(value(prepared->directConsumption->amount), 1);
  // The actual points are this task's own price, 60/100, while the booked amount of 1 also takes
  // in the half point carried from the first task.
  EXPECT_EQ(value(prepared->actualPoints), Rational(3, 5));
  // The fourth step reaches settled, which confirms the booking.
  move(2s);
  auto confirmed = client_->Billing(ctx_, booked->id);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_EQ(confirmed->billingState, "settled");
  EXPECT_EQ(confirmed->directConsumption->state, "confirmed");
  EXPECT_TRUE(confirmed->directConsumption->ledgerKey);
  EXPECT_EQ(value(confirmed->settledPoints), 1);
  EXPECT_EQ(value(confirmed->unbilledRemainderPoints), Rational(1, 10));
}

TEST_F(PaidGeneration, CreationIsIdempotentPerKeyAndAQuoteMakesOneTask) {
  // Each quote has its part: q1 becomes the first task, q2 is refused under a used key and then
  // claimed when the answer is lost, and q3 stays unclaimed so that it can expire.
  const std::string q1 = quoteId(), q2 = quoteId(), q3 = quoteId();
  auto task = client_->Create(ctx_, q1, "key-idempotent-01");
  ASSERT_TRUE(task) << task.error().text();
  auto same = client_->Create(ctx_, q1, "key-idempotent-01");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->id, task->id);

  struct Case {
    std::string quote, key, code;
  };
  // The conflict in the first case must leave q2 unclaimed, since it is made into a task further
  // down. The last id is well formed, so it passes the body check and is looked up.
  const std::vector<Case> cases = {
      {q2, "key-idempotent-01", "IDEMPOTENCY_CONFLICT"},
      {q1, "key-idempotent-02", "QUOTE_CLAIMED"},
      {"quo_ffffffffffffffffffffffffffffffff", "key-idempotent-03", "QUOTE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto refused = client_->Create(ctx_, c.quote, c.key);
    ASSERT_FALSE(refused) << c.code;
    EXPECT_EQ(refused.error().code, c.code);
  }

  // The answer is lost after the task was made; the same key then finds that task.
  steer("/_sandbox/faults", R"({"route":"POST /v1/tasks","drop":true})");
  auto lost = client_->Create(ctx_, q2, "key-idempotent-04");
  ASSERT_FALSE(lost);
  // The client cannot tell a lost answer from a request that never arrived, so it reports the
  // outcome as unknown rather than as a refusal.
  EXPECT_EQ(lost.error().code, "SUBMISSION_UNCONFIRMED");
  auto recovered = client_->Create(ctx_, q2, "key-idempotent-04");
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(recovered->quoteId, q2);
  auto all = client_->List(ctx_, "", 100);
  ASSERT_TRUE(all);
  // Two tasks, from q1 and q2: neither the refusals nor the repeated keys added another.
  EXPECT_EQ(all->items.size(), 2u);

  // Moving by exactly the lifetime tests the edge: a quote already counts as expired at the moment
  // it runs out.
  move(kQuoteLifetime);
  auto expired = client_->Create(ctx_, q3, "key-idempotent-05");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "QUOTE_EXPIRED");
  // A repeat of a made task still answers after its quote expired.
  EXPECT_TRUE(client_->Create(ctx_, q1, "key-idempotent-01"));

  // The body form is checked before the quote is looked up, so the extra member gives
  // INPUT_INVALID although q3 has expired by now. The key is added so that the request gets as far
  // as that check.
  auto headers = signedHeaders();
  headers.emplace("Idempotency-Key", "key-idempotent-06");
  auto extra =
      raw()->Post("/v1/tasks", headers, R"({"quoteId":")" + q3 + R"(","priority":1})", "application/json");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 400);
  EXPECT_EQ(member(extra->body, {"error", "code"}), "INPUT_INVALID");
}

TEST_F(PaidGeneration, ListPagesFollowIdsAndFaultsReachTaskReads) {
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto t = client_->Create(ctx_, quoteId(), "key-list-00000" + std::to_string(i) + "x");
    ASSERT_TRUE(t) << t.error().text();
    made.push_back(t->id);
  }
  std::vector<std::string> seen;
  std::string after;
  // Five tasks in pages of two take three reads, of 2, 2 and 1. The bound of four ends the loop
  // even if the cursor never becomes empty.
  for (int page = 0; page < 4; ++page) {
    auto list = client_->List(ctx_, after, 2);
    ASSERT_TRUE(list) << list.error().text();
    for (const auto& t : list->items) seen.push_back(t.id);
    after = list->nextCursor;
    if (after.empty()) break;
  }
  EXPECT_EQ(seen, made);  // ids ascend in creation order
  auto rest = client_->List(ctx_, made[3], 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->items.size(), 1u);
  EXPECT_EQ(rest->nextCursor, "");
  // A limit below and above the range of 1 to 100, a cursor that is not a task id, a repeated
  // parameter and an unknown one.
  for (const char* query : {"?limit=0", "?limit=101", "?after=x", "?limit=2&limit=3", "?page=1"}) {
    auto r = raw()->Get(std::string("/v1/tasks") + query, signedHeaders());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_EQ(member(r->body, {"error", "code"}), "INPUT_INVALID") << query;
  }

  // A waiting client honours the service's Retry-After.
  steer("/_sandbox/faults", R"({"route":"GET /v1/tasks/*","status":503,"code":"CAPACITY_EXCEEDED",)"
                            R"("retryable":true,"headers":{"Retry-After":"7"}})");
  auto waited = client_->Wait(ctx_, made[0], nullptr, 1min);
  ASSERT_TRUE(waited) << waited.error().text();
  ASSERT_FALSE(pauses_.empty());
  EXPECT_EQ(pauses_[0], 7s);
}

TEST_F(PaidGeneration, CancellationFollowsTheModel) {
  struct Case {
    std::string model;
    std::chrono::seconds after;  // how long the task has run when cancelled
    std::string status;          // as it ends
  };
  // At the default step of one second, 0s cancels a queued task and 1s a running one.
  const std::vector<Case> cases = {
      {"aurelle-image-3", 0s, "cancelled / pending / released"},   // before submission: while queued
      {"aurelle-image-3", 1s, "succeeded / ready / settled"},      // too late once running
      {"motive-video-2.1", 1s, "cancelled / pending / released"},  // supported while running
      {"lumen-tts-1.5-flash", 0s, "succeeded / ready / settled"},  // unsupported: runs on
  };
  int n = 0;
  for (const auto& c : cases) {
    auto t = client_->Create(ctx_, quoteId(c.model, "a cat"), "key-cancel-00000" + std::to_string(n++));
    ASSERT_TRUE(t) << t.error().text();
    move(c.after);
    auto cancelled = client_->Cancel(ctx_, t->id);
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    // The request is recorded even where the model will not stop for it, so this flag alone does
    // not mean the task was cancelled; the final status decides.
    EXPECT_TRUE(cancelled->cancelRequested);
    auto done = client_->Wait(ctx_, t->id, nullptr, 1min);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(tasks::statusText(*done), c.status) << c.model << " after " << c.after.count() << " s";
    // The client checks the answers it reads, so success here means that the charge and outputs of
    // a cancelled task are also well formed.
    EXPECT_TRUE(client_->Billing(ctx_, t->id)) << c.model;
    EXPECT_TRUE(client_->Outputs(ctx_, t->id)) << c.model;
  }
}

}  // namespace
}  // namespace kelto::sandbox
