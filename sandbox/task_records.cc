/*
 * Prices requests into quotes, turns a claimed quote into a task, and plays the task's progress by
 * the clock. quote() and trainingQuote() prepare a record that keep() stores; create() claims it
 * and makes the task's ids. No timer runs: methods that report progress first call advance(),
 * which moves tasks through the stages now due and books direct charges in enter(). States,
 * outputs and bills are then derived from the stage, the cancel flag and the quote. Tasks look
 * their quote up by id, so a quote must stay as long as its task.
 */
#include "task_records.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "contracts/amount.h"
#include "contracts/hash.h"
#include "ids.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

// Versions a quote names besides the model's capability and the price list.
constexpr std::string_view kConnectionVersion = "sandbox-connection-1";
constexpr std::string_view kPolicyVersion = "sandbox-policy-1";
constexpr std::string_view kGenerationFailed = "GENERATION_FAILED";
constexpr std::string_view kTaskCancelled = "TASK_CANCELLED";

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

// The denominator comes first in the result. Boost keeps fractions in lowest terms, so 50/100
// becomes "2" and then "1".
contracts::ExactAmount exact(const Rational& r) {
  return {boost::multiprecision::denominator(r).str(), boost::multiprecision::numerator(r).str()};
}

json::Value amount(const Rational& r) {
  return contracts::exactAmountValue(exact(r));
}

json::Value time(TaskTime t) {
  return str(formatTime(t));
}

Answer randomFailed() {
  return errorAnswer(500, "INTERNAL", "the random source failed", true);
}

Answer taskNotFound() {
  return errorAnswer(404, "TASK_NOT_FOUND", "no such task for this user");
}

// The 32 hexadecimal digits of a prefixed id, for the ids derived from it.
std::string_view hexOf(std::string_view id) {
  // A task id is "tsk_", 8 serial digits and 24 random ones, so this drops the 4-character prefix.
  // An id shorter than 32 characters would make substr throw.
  return id.substr(id.size() - 32);
}

}  // namespace

// Prices the request, checks the budget, then fills two things: the public quote for the answer,
// and the private record that create() and the later reports work from.
Answer Tasks::quote(const QuoteAsk& ask, TaskTime now) {
  const auto& r = ask.request;
  auto price = priceOf({r.modelId, r.prompt, r.options, r.assets.size(), ask.firstVoiceUse});
  if (!price) {
    return errorAnswer(400, "MODEL_INPUT_INVALID",
                       price.error() == PriceRefusal::NotPriced
                           ? "this model is not quoted here"
                           : "a parameter that sets the price is out of range, or there is nothing to price");
  }
  // The route has read the budget already; it is a positive decimal.
  if (price->total > *contracts::exactDecimal(r.budgetPoints)) {
    // A price equal to the budget passes. Both sides are exact fractions, so 21/2 against a budget
    // of 10.5 is no excess.
    return errorAnswer(400, "BUDGET_EXCEEDED", "the price is above the authorised budget");
  }
  contracts::Quote q;
  q.budgetPoints = r.budgetPoints;
  q.capabilityVersion = ask.model.capabilityVersion;
  q.modelId = r.modelId;
  q.requestHash = contracts::RequestHash(ask.body);
  q.upstreamModelId = ask.model.upstreamModelId;

  QuoteRecord record;
  record.user = ask.user;
  record.modelId = r.modelId;
  for (const auto& asset : r.assets) record.assetIds.push_back(asset.id);
  record.cancellation = ask.model.cancellation;
  record.budgetPoints = r.budgetPoints;
  record.price = std::move(*price);
  if (r.voice) {
    record.voiceId = r.voice->id;
    record.generation = r.voice->generation;
  }
  // Whether the task will fail is fixed here, at quoting time, by a marker anywhere in the prompt.
  // The failure shows only once the task reaches Generated.
  record.fails = r.prompt.find(kFailMarker) != std::string::npos;
  return keep(std::move(q), std::move(record), json::Value::object(), now);
}

// Works like quote(), but the price depends on the demo text alone, so the budget is the only
// ground for refusal here. The record is marked as training, which keeps it from being used for a
// synthesis task.
Answer Tasks::trainingQuote(const TrainingAsk& ask, TaskTime now) {
  Price price = trainingPrice(ask.demoText);
  if (price.total > *contracts::exactDecimal(ask.budgetPoints)) {
    return errorAnswer(400, "BUDGET_EXCEEDED", "the price is above the authorised budget");
  }
  contracts::Quote q;
  q.budgetPoints = ask.budgetPoints;
  q.capabilityVersion = ask.model.capabilityVersion;
  q.modelId = kPersonalVoiceModel;
  q.requestHash = contracts::RequestHash(ask.body);
  q.upstreamModelId = ask.model.upstreamModelId;

  QuoteRecord record;
  record.user = ask.user;
  record.modelId = kPersonalVoiceModel;
  record.cancellation = ask.model.cancellation;
  record.budgetPoints = ask.budgetPoints;
  record.price = std::move(price);
  record.purpose = Purpose::Training;
  record.voiceId = ask.voiceId;
  record.generation = ask.generation;
  record.fails = ask.demoText.find(kFailMarker) != std::string_view::npos;

  json::Value extra = json::Value::object();
  // The first generation of a voice is a training and any other a retraining. These extra members
  // appear in the answer only and are not kept in the record.
  extra.add("operation", str(ask.generation == 1 ? "voice.train" : "voice.retrain"))
      .add("sample", contracts::inputAssetValue(ask.sample))
      .add("voice", contracts::inputVoiceValue({ask.generation, std::string(ask.voiceId)}));
  return keep(std::move(q), std::move(record), extra, now);
}

Answer Tasks::keep(contracts::Quote q, QuoteRecord record, const json::Value& extra, TaskTime now) {
  // Drawn before anything is stored, so a failing random source leaves no half-made quote.
  auto hex = randomHex(32);
  if (!hex) return randomFailed();
  record.expiresAt = std::chrono::floor<std::chrono::milliseconds>(now) + kQuoteLifetime;
  q.connectionVersion = kConnectionVersion;
  q.estimatedPoints = exact(record.price.total);
  q.expiresAt = *contracts::parseTimestamp(formatTime(record.expiresAt));
  q.id = "quo_" + *hex;
  // Each line carries its points and also an exact hundredth of them: 250 points give 5/2 in the
  // second amount.
  for (const PricedLine& line : record.price.lines) {
    // The quantities are whole, so their decimal text is the integer's.
    q.lines.push_back({exact(line.points), boost::multiprecision::numerator(line.quantity).str(), line.rateId,
                       exact(line.points / 100), line.unit});
  }
  q.policyVersion = kPolicyVersion;
  q.priceHash = record.price.priceHash;
  q.priceVersion = kPriceVersion;
  json::Value v = contracts::quoteValue(q);
  for (const json::Member& m : extra.members()) v.add(m.name, m.value);
  // The extra members were appended at the end, so sorting puts them in name order among the
  // quote's own.
  std::ranges::sort(v.members(), {}, &json::Member::name);
  // The record is moved only now, because the lines, the price and the expiry above were read from
  // it.
  quotes_.emplace(q.id, std::move(record));
  return dataAnswer(json::write(v));
}

// Looks at the idempotency key first, so a retry gets its task back even after the quote has been
// claimed or has expired. Then come the quote's owner, purpose, claim and expiry, and last the
// caller's admission check. The quote, key and task are written only after every id has been
// drawn.
Answer Tasks::create(std::string_view user, std::string_view key, std::string_view body,
                     std::string_view quoteId, TaskTime now, Purpose purpose, const Admission& admit) {
  advance(now);
  // The same request may differ in insignificant white space or member order.
  const std::string bodyHash = contracts::RequestHash(body);
  if (auto known = keys_.find({std::string(user), std::string(key)}); known != keys_.end()) {
    // A key is bound to both the body and the kind of task, so the same body sent for another
    // purpose is a conflict as well.
    if (known->second.bodyHash != bodyHash || known->second.purpose != purpose) {
      return errorAnswer(409, "IDEMPOTENCY_CONFLICT", "this key was used for another request");
    }
    return dataAnswer(json::write(taskValue(tasks_.at(known->second.taskId))));
  }
  auto q = quotes_.find(quoteId);
  // Another user's quote gets the same answer as a missing one, so the reply does not tell that it
  // exists.
  if (q == quotes_.end() || q->second.user != user) {
    return errorAnswer(404, "QUOTE_NOT_FOUND", "no such quote for this user");
  }
  QuoteRecord& quote = q->second;
  if (quote.purpose != purpose) {
    return errorAnswer(400, "QUOTE_INVALID", "this quote was made for another kind of task");
  }
  // A repeat under the claiming key has already returned above, so a claim found here belongs to a
  // different key.
  if (!quote.claimedBy.empty()) {
    return errorAnswer(409, "QUOTE_CLAIMED", "this quote was made into a task under another key");
  }
  // The quote is already expired at the very instant of expiresAt.
  if (now >= quote.expiresAt) return errorAnswer(410, "QUOTE_EXPIRED", "this quote has expired");
  if (admit) {
    // Runs after the quote's own checks, so admit sees only a quote that is unclaimed, unexpired
    // and owned by this user.
    if (auto refused = admit({quote.purpose, quote.voiceId, quote.generation})) return *refused;
  }

  // A serial in front keeps the ids in creation order, which the list pages follow.
  auto random = randomHex(24);
  if (!random) return randomFailed();
  std::array<char, 16> serial{};
  // Zero padding makes text order follow number order: serial 10 gives "0000000a", which sorts
  // after "00000009".
  std::snprintf(serial.data(), serial.size(), "%08x", ++serial_);
  TaskRecord t;
  t.id = "tsk_" + std::string(serial.data()) + *random;
  t.user = user;
  t.quoteId = quoteId;
  t.createdAt = t.stageAt = t.updatedAt = std::chrono::floor<std::chrono::milliseconds>(now);
  // Output and asset ids are fixed at creation, though outputs() names an asset only once it is
  // stored.
  for (std::size_t i = 0; i < quote.price.outputs; ++i) {
    auto output = randomHex(32);
    auto asset = randomHex(32);
    // Returning here leaves the quote unclaimed and the key unused, so the client can simply try
    // again. Only a serial number is skipped.
    if (!output || !asset) return randomFailed();
    t.outputs.emplace_back("out_" + *output, "ast_" + *asset);
  }
  quote.claimedBy = key;
  // The voice counts as used from the moment the task is made, and a later cancellation does not
  // undo it.
  if (quote.voiceId && purpose == Purpose::Synthesis) usedVoices_.emplace(user, *quote.voiceId);
  keys_[{std::string(user), std::string(key)}] = {bodyHash, purpose, t.id};
  // Copied out first, because t is moved into the map on the next line.
  const std::string id = t.id;
  tasks_.emplace(id, std::move(t));
  // With a step of zero seconds the new task runs through to its final stage before this first
  // answer.
  advance(now);
  return dataAnswer(json::write(taskValue(tasks_.at(id))), 201);
}

// Catches up on every stage due, giving each the time it fell due rather than the time of the
// call. With a step of 2 seconds, a task queued at 0 and looked at after 5 has entered two stages,
// at 2 and at 4, and the next is due at 6. Calling it again with the same time changes nothing.
void Tasks::advance(TaskTime now) {
  const auto step = std::chrono::seconds(stepSeconds_);
  for (auto& [id, t] : tasks_) {
    const QuoteRecord& q = quotes_.at(t.quoteId);
    while (!t.cancelled && t.stage < finalStage(q) && t.stageAt + step <= now) enter(t, q, t.stageAt + step);
  }
}

// Moves one task by exactly one stage. For directly charged tasks, Stored computes the charge and
// Settled confirms it; failing tasks and reservations change only their stage and times.
void Tasks::enter(TaskRecord& t, const QuoteRecord& q, TaskTime at) {
  ++t.stage;
  t.stageAt = at;
  // The update time never moves back, even if a recorded cancel request carries a later one.
  t.updatedAt = std::max(t.updatedAt, at);
  if (q.fails || q.price.charging != Charging::DirectCredits) return;
  if (t.stage == Stored) {
    // Only whole points are booked; the fraction carries over to the user's next charge.
    Rational& carried = remainders_[t.user];
    // With 3/4 carried over and a price of 1/2 the total is 5/4. The integer division books 1 and
    // 1/4 stays for the next charge. A user without an entry starts from zero.
    const Rational total = carried + q.price.total;
    const Rational whole(boost::multiprecision::numerator(total) / boost::multiprecision::denominator(total));
    carried = total - whole;
    t.consumption = Consumption{whole, carried, std::nullopt};
  } else if (t.stage == Settled && t.consumption && t.consumption->amount > 0) {
    t.consumption->confirmedAt = at;
  }
}

// Gives null both for an unknown id and for another user's task, so callers answer the two alike.
Tasks::TaskRecord* Tasks::find(std::string_view user, std::string_view id) {
  auto it = tasks_.find(id);
  return it == tasks_.end() || it->second.user != user ? nullptr : &it->second;
}

// The cancelled flag is tested first, because a cancelled task keeps the stage it was stopped in
// and would otherwise still read as queued or running.
std::string Tasks::generationState(const TaskRecord& t, const QuoteRecord& q) const {
  if (t.cancelled) return "cancelled";
  if (t.stage == Queued) return "queued";
  if (t.stage == Running) return "running";
  return q.fails ? "failed" : "succeeded";
}

std::string Tasks::deliveryState(const TaskRecord& t, const QuoteRecord& q) const {
  // Nothing to store for a generation that failed or was stopped.
  if (t.cancelled || q.fails || t.stage <= Running) return "pending";
  return t.stage == Generated ? "storing" : "ready";
}

std::string Tasks::billingState(const TaskRecord& t, const QuoteRecord& q) const {
  // A cancelled task is released at once. A failed one is released only from Stored on, one stage
  // after generationState() first reports the failure.
  if (t.cancelled || (q.fails && t.stage >= Stored)) return "released";
  // A reservation passes through reserved, settling and settled. A direct charge starts as pending
  // instead, since nothing is set aside for it.
  if (q.price.charging == Charging::Reservation) {
    if (t.stage <= Generated) return "reserved";
    return t.stage == Stored ? "settling" : "settled";
  }
  if (t.stage <= Generated) return "pending";
  // A charge below one point books nothing and is settled at once.
  return t.stage == Stored && t.consumption && t.consumption->amount > 0 ? "settling" : "settled";
}

json::Value Tasks::taskValue(const TaskRecord& t) const {
  const QuoteRecord& q = quotes_.at(t.quoteId);
  json::Value v = json::Value::object();
  v.add("billingState", str(billingState(t, q)))
      .add("cancelRequested", json::Value::boolean(t.cancelRequested))
      .add("createdAt", time(t.createdAt))
      .add("deliveryState", str(deliveryState(t, q)));
  // Members are added in name order, which is why this optional one stands between deliveryState
  // and generationState.
  if (!t.cancelled && q.fails && t.stage >= Generated) v.add("errorCode", str(kGenerationFailed));
  v.add("generationState", str(generationState(t, q)))
      .add("id", str(t.id))
      .add("quoteId", str(t.quoteId))
      .add("updatedAt", time(t.updatedAt));
  return v;
}

Answer Tasks::get(std::string_view user, std::string_view id, TaskTime now) {
  advance(now);
  const TaskRecord* t = find(user, id);
  if (t == nullptr) return taskNotFound();
  return dataAnswer(json::write(taskValue(*t)));
}

Answer Tasks::cancel(std::string_view user, std::string_view id, TaskTime now) {
  advance(now);
  TaskRecord* t = find(user, id);
  if (t == nullptr) return taskNotFound();
  // A task that has generated, or is already cancelled, is left untouched and the answer just
  // shows its current state. Repeating a cancellation is therefore harmless.
  if (!t->cancelled && t->stage < Generated) {
    const QuoteRecord& q = quotes_.at(t->quoteId);
    t->cancelRequested = true;
    t->updatedAt = std::max<TaskTime>(t->updatedAt, std::chrono::floor<std::chrono::milliseconds>(now));
    // "before_submission" stops a task only while it waits; "supported" until it has generated;
    // otherwise the request is recorded and the task runs on.
    t->cancelled = (q.cancellation == "before_submission" && t->stage == Queued) ||
                   (q.cancellation == "supported" && t->stage < Generated);
  }
  return dataAnswer(json::write(taskValue(*t)));
}

// Gives one page of the user's tasks in creation order. The cursor is the id of the last task
// shown, and an empty one starts from the beginning.
Answer Tasks::list(std::string_view user, std::string_view after, std::size_t limit, TaskTime now) {
  advance(now);
  json::Value items = json::Value::array();
  const TaskRecord* last = nullptr;
  bool more = false;
  std::size_t taken = 0;
  // upper_bound starts strictly after the cursor, so the last task of the previous page is not
  // repeated.
  for (auto it = tasks_.upper_bound(after); it != tasks_.end(); ++it) {
    if (it->second.user != user) continue;
    // Reached only when one more task of this user exists beyond a full page. With a limit of 2,
    // three tasks give a cursor and two give none. A limit of 0 leaves last null, hence the null
    // check below.
    if (taken == limit) {
      more = true;
      break;
    }
    items.push(taskValue(it->second));
    last = &it->second;
    ++taken;
  }
  // The cursor leads on only while more tasks follow the page.
  const std::string cursor = more && last != nullptr ? last->id : "";
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", str(cursor));
  return dataAnswer(json::write(v));
}

Answer Tasks::outputs(std::string_view user, std::string_view id, TaskTime now) {
  advance(now);
  const TaskRecord* t = find(user, id);
  if (t == nullptr) return taskNotFound();
  const QuoteRecord& q = quotes_.at(t->quoteId);
  json::Value items = json::Value::array();
  for (std::size_t i = 0; i < t->outputs.size(); ++i) {
    const auto& [outputId, assetId] = t->outputs[i];
    // Stays pending while a task is queued or running, including one that is going to fail.
    std::string state = "pending";
    std::optional<std::string_view> error;
    // Cancelling fails every output with its own code, although the task itself reports
    // "cancelled" rather than "failed".
    if (t->cancelled) {
      state = "failed";
      error = kTaskCancelled;
    } else if (q.fails) {
      if (t->stage >= Generated) {
        state = "failed";
        error = kGenerationFailed;
      }
    } else if (t->stage == Generated) {
      state = "storing";
    } else if (t->stage >= Stored) {
      state = "ready";
    }
    json::Value o = json::Value::object();
    if (state == "ready") o.add("assetId", str(assetId));
    if (error) o.add("errorCode", str(*error));
    // Ordinals count from 1, following the order in which the ids were made.
    o.add("id", str(outputId))
        .add("ordinal", json::Value::number(std::to_string(i + 1)))
        .add("state", str(state));
    items.push(std::move(o));
  }
  json::Value v = json::Value::object();
  v.add("items", std::move(items));
  return dataAnswer(json::write(v));
}

// Builds the bill afresh on each call from the quote's price, the task's stage and, for direct
// charges, the consumption that enter() booked. Reservations fill the reserved, released and
// per-line amounts; direct charges fill the settled amount and the carried remainder.
Answer Tasks::billing(std::string_view user, std::string_view id, TaskTime now) {
  advance(now);
  const TaskRecord* t = find(user, id);
  if (t == nullptr) return taskNotFound();
  const QuoteRecord& q = quotes_.at(t->quoteId);
  const std::string state = billingState(*t, q);
  const Rational& estimated = q.price.total;
  const bool direct = q.price.charging == Charging::DirectCredits;

  // Amounts not known yet stay absent.
  std::optional<Rational> actual, released, reserved, settled, remainder;
  std::optional<json::Value> consumption;
  json::Value lines = json::Value::array();
  if (!direct) {
    reserved = estimated;
    if (state == "released") {
      actual = 0;
      released = estimated;
    } else if (t->stage >= Stored) {
      // One billing event per priced line, booked when the outputs are stored.
      Rational sum = 0;
      for (std::size_t i = 0; i < q.price.lines.size(); ++i) {
        const PricedLine& line = q.price.lines[i];
        json::Value l = json::Value::object();
        // The event id comes from the task's digits and the line's position, so repeated reads
        // give the same id without storing it.
        l.add("eventId", str("evt_" + std::string(hexOf(t->id)) + "_" + std::to_string(i + 1)))
            .add("points", amount(line.points))
            .add("quantity", amount(line.quantity))
            .add("rateId", str(line.rateId))
            .add("unit", str(line.unit));
        lines.push(std::move(l));
        sum += line.points;
      }
      // While settling, the lines are visible but the totals are not. Once settled, whatever the
      // lines did not use is given back: lines summing to 7 of an estimated 10 release 3.
      if (state == "settled") {
        actual = sum;
        released = estimated - sum;
      }
    }
  } else if (state == "released") {
    actual = 0;
    settled = 0;
  } else if (t->consumption) {
    const Consumption& c = *t->consumption;
    const std::string requestId = "ccr_" + std::string(hexOf(t->id));
    // The actual amount is the task's full price, while the settled one is the whole points
    // booked. A price of 1/2 on top of 3/4 carried over shows 1/2 actual, 1 settled and 1/4
    // remaining.
    actual = estimated;
    json::Value d = json::Value::object();
    d.add("amount", amount(c.amount));
    std::string_view consumptionState = "prepared";
    // Nothing was booked, so there is no ledger entry to name and the whole amount waits in the
    // remainder.
    if (c.amount == 0) {
      consumptionState = "carried";
    } else if (c.confirmedAt) {
      consumptionState = "confirmed";
      d.add("createdAt", time(*c.confirmedAt))
          .add("ledgerEntryId", str("led_" + std::string(hexOf(t->id))))
          .add("ledgerKey", str("credit_consumption:" + requestId + ":" + requestId + ":credit_debit"));
    }
    d.add("requestId", str(requestId)).add("state", str(consumptionState));
    consumption = std::move(d);
    // Until the charge is confirmed, the settled amount and the remainder stay out of the bill.
    if (consumptionState != "prepared") {
      settled = c.amount;
      remainder = c.remainder;
    }
  }

  // The members are added in name order, so a new one must be placed by its name, not at the end.
  json::Value v = json::Value::object();
  if (actual) v.add("actualPoints", amount(*actual));
  v.add("billingState", str(state)).add("budgetPoints", str(q.budgetPoints));
  if (consumption) v.add("directConsumption", std::move(*consumption));
  v.add("estimatedPoints", amount(estimated)).add("lines", std::move(lines));
  if (direct) v.add("method", str("corvane_direct_credits"));
  if (released) v.add("releasedPoints", amount(*released));
  if (reserved) v.add("reservedPoints", amount(*reserved));
  if (settled) v.add("settledPoints", amount(*settled));
  v.add("source", str("corvane")).add("taskId", str(t->id));
  if (remainder) v.add("unbilledRemainderPoints", amount(*remainder));
  return dataAnswer(json::write(v));
}

// Finds the newest training task for this user, voice and generation. The result is empty when
// there is none, as when only a quote was made.
std::optional<TrainingView> Tasks::training(std::string_view user, std::string_view voiceId,
                                            std::int64_t generation, TaskTime now) {
  advance(now);
  // The latest task wins: ids ascend in creation order.
  for (auto it = tasks_.rbegin(); it != tasks_.rend(); ++it) {
    const TaskRecord& t = it->second;
    const QuoteRecord& q = quotes_.at(t.quoteId);
    if (t.user != user || q.purpose != Purpose::Training || q.voiceId != voiceId ||
        q.generation != generation)
      continue;
    TrainingView view;
    view.taskId = t.id;
    // The stage keeps its default value unless the training has failed or its outputs are stored.
    if (q.fails && t.stage >= Generated) {
      view.stage = TrainingView::Stage::Failed;
    } else if (!q.fails && t.stage >= Stored) {
      view.stage = TrainingView::Stage::Delivered;
    }
    // Needs at least one output, so the price of a training must always ask for one.
    view.outputId = t.outputs.front().first;
    view.assetId = t.outputs.front().second;
    view.updatedAt = t.updatedAt;
    return view;
  }
  return std::nullopt;
}

// Counts training tasks of all generations of the voice, whatever became of them. The stage plays
// no part, so there is no need to advance first.
int Tasks::trainings(std::string_view user, std::string_view voiceId) const {
  return static_cast<int>(std::ranges::count_if(tasks_, [&](const auto& entry) {
    const QuoteRecord& q = quotes_.at(entry.second.quoteId);
    return entry.second.user == user && q.purpose == Purpose::Training && q.voiceId == voiceId;
  }));
}

bool Tasks::usedVoice(std::string_view user, std::string_view voiceId) const {
  return usedVoices_.contains({std::string(user), std::string(voiceId)});
}

// Lists the stored outputs of all users, each with its owner and model, leaving out cancelled and
// failing tasks.
std::vector<ReadyOutput> Tasks::readyOutputs(TaskTime now) {
  advance(now);
  std::vector<ReadyOutput> out;
  for (const auto& [id, t] : tasks_) {
    const QuoteRecord& q = quotes_.at(t.quoteId);
    if (t.cancelled || q.fails || t.stage < Stored) continue;
    for (const auto& [outputId, assetId] : t.outputs)
      out.push_back({t.user, t.id, outputId, assetId, q.modelId});
  }
  return out;
}

bool Tasks::usesAsset(std::string_view user, std::string_view assetId, TaskTime now) {
  advance(now);
  for (const auto& [id, t] : tasks_) {
    const QuoteRecord& q = quotes_.at(t.quoteId);
    // A task holds its input assets only until it is cancelled or reaches its final stage. A quote
    // not yet made into a task holds none.
    const bool finished = t.cancelled || t.stage >= finalStage(q);
    if (t.user == user && !finished && std::ranges::find(q.assetIds, assetId) != q.assetIds.end())
      return true;
  }
  return false;
}

// Quotes and tasks must be cleared together, because every task looks up its quote with at(),
// which throws when the quote is missing. The serial is not restarted, so later task ids still
// sort after those given out before the reset.
void Tasks::reset() {
  stepSeconds_ = kDefaultStepSeconds;
  quotes_.clear();
  tasks_.clear();
  keys_.clear();
  usedVoices_.clear();
  remainders_.clear();
}

}  // namespace kelto::sandbox
