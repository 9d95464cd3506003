// The paid generation records of the media API: quotes, the tasks made from them under idempotency
// keys, and the states a task passes through as the sandbox's clock moves, with its outputs and its
// charge. Not thread-safe: the shared state guards it. Requests reach it checked for form by the
// routes; it decides by its records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"
#include "catalogue.h"
#include "contracts/amount.h"
#include "contracts/quote.h"
#include "json/document.h"
#include "pricing.h"

namespace kelto::sandbox {

using TaskTime = std::chrono::system_clock::time_point;

// A quote is valid for a little less than the 15 minutes kelto accepts, so that the clocks of both
// sides may differ by a few seconds.
inline constexpr auto kQuoteLifetime = std::chrono::seconds(14 * 60 + 30);
inline constexpr int kDefaultStepSeconds = 1;
// A prompt with this text makes the generation fail, for trying the failure paths.
inline constexpr std::string_view kFailMarker = "FAIL";

// A quote request that passed the route's checks.
struct QuoteAsk {
  std::string_view user;
  std::string_view body;  // exactly as received: the request hash is taken over it
  const contracts::QuoteCreateRequest& request;
  const ModelFacts& model;
  bool firstVoiceUse = false;  // the voice's slot is still to be paid (personal-voice synthesis)
};

// A training quote request for a prepared voice generation, checked by the voice registry.
struct TrainingAsk {
  std::string_view user;
  std::string_view body;  // exactly as received
  std::string_view budgetPoints;
  std::string_view voiceId;
  std::int64_t generation = 0;
  contracts::InputAsset sample;
  std::string_view demoText;  // what the preview speaks; it sets the price
  const ModelFacts& model;
};

// What a task is made for: the route it is created on must be the one its quote was made for.
enum class Purpose { Synthesis, Training };

// What a quote names, for the checks a new task of it must pass beyond the quote's own.
struct QuoteFacts {
  Purpose purpose = Purpose::Synthesis;
  std::optional<std::string> voiceId;
  std::int64_t generation = 0;  // the voice's generation, when it names a voice
};
// nullopt lets the task be made; an answer refuses it.
using Admission = std::function<std::optional<Answer>(const QuoteFacts&)>;

// Where the training of one voice generation stands.
struct TrainingView {
  enum class Stage { Working, Delivered, Failed };
  std::string taskId;
  Stage stage = Stage::Working;
  std::string outputId;  // its one output, the preview
  std::string assetId;   // where the preview is stored once delivered
  std::chrono::system_clock::time_point updatedAt;
};

// A task output that is ready, for the asset registry to hold.
struct ReadyOutput {
  std::string user;
  std::string taskId;
  std::string outputId;
  std::string assetId;
  std::string modelId;
};

class Tasks {
 public:
  // Seconds between a task's state changes; 0 makes a task final as soon as it is created.
  int stepSeconds() const { return stepSeconds_; }
  void setStepSeconds(int seconds) { stepSeconds_ = seconds; }

  // A priced quote, or 400 MODEL_INPUT_INVALID (not priced here, or a quantity out of range) or
  // BUDGET_EXCEEDED.
  Answer quote(const QuoteAsk& ask, TaskTime now);

  // A training quote; 400 BUDGET_EXCEEDED when the price is above the budget.
  Answer trainingQuote(const TrainingAsk& ask, TaskTime now);

  // Turns the user's quote into a task for `purpose` under the key: 201 with the new task; 200 with the
  // same task for the same key, purpose and body; 409 IDEMPOTENCY_CONFLICT for the same key and another
  // body or purpose; 404 QUOTE_NOT_FOUND, 400 QUOTE_INVALID (a quote made for the other purpose), 409
  // QUOTE_CLAIMED (made into a task under another key), 410 QUOTE_EXPIRED, or the refusal of `admit`.
  Answer create(std::string_view user, std::string_view key, std::string_view body, std::string_view quoteId,
                TaskTime now, Purpose purpose = Purpose::Synthesis, const Admission& admit = {});

  // The user's task as it stands now; 404 TASK_NOT_FOUND for another user's or an unknown one.
  Answer get(std::string_view user, std::string_view id, TaskTime now);
  // Asks for cancellation: an unfinished task records the request, and stops when its model allows it
  // at its stage. A finished task is answered unchanged.
  Answer cancel(std::string_view user, std::string_view id, TaskTime now);
  // The user's tasks with ids above `after`, ascending, at most `limit`; the cursor is the last id while
  // more follow, else empty.
  Answer list(std::string_view user, std::string_view after, std::size_t limit, TaskTime now);
  Answer outputs(std::string_view user, std::string_view id, TaskTime now);
  Answer billing(std::string_view user, std::string_view id, TaskTime now);

  // The latest training task of the user's voice generation, as it stands now; nullopt when none was made.
  std::optional<TrainingView> training(std::string_view user, std::string_view voiceId,
                                       std::int64_t generation, TaskTime now);
  // How many training tasks were made for the user's voice.
  int trainings(std::string_view user, std::string_view voiceId) const;
  // Whether a synthesis task was made with the user's voice, which takes up its slot.
  bool usedVoice(std::string_view user, std::string_view voiceId) const;

  // Every output that is ready now, in task order.
  std::vector<ReadyOutput> readyOutputs(TaskTime now);
  // True when an unfinished task of the user was quoted with the asset as an input.
  bool usesAsset(std::string_view user, std::string_view assetId, TaskTime now);

  // Forgets every quote, task, key and carried remainder, and restores the default speed.
  void reset();

 private:
  // A task's stages in order; a failed generation ends at Stored, a cancelled task where it stopped.
  enum Stage : int { Queued, Running, Generated, Stored, Settled };

  struct QuoteRecord {
    std::string user;
    std::string modelId;
    std::vector<std::string> assetIds;  // the input assets the request named
    std::string cancellation;           // the model's, from the catalogue
    std::string budgetPoints;
    Price price;
    TaskTime expiresAt;
    Purpose purpose = Purpose::Synthesis;
    std::optional<std::string> voiceId;
    std::int64_t generation = 0;  // of the voice, when there is one
    bool fails = false;
    std::string claimedBy;  // the key of the task made from it; empty while unclaimed
  };

  // The direct consumption, fixed when the task comes to be charged.
  struct Consumption {
    Rational amount;     // whole points booked
    Rational remainder;  // the user's fraction of a point carried after it
    std::optional<TaskTime> confirmedAt;
  };

  struct TaskRecord {
    std::string id;
    std::string user;
    std::string quoteId;
    TaskTime createdAt;
    TaskTime stageAt;  // when the current stage began; the next one is due a step later
    TaskTime updatedAt;
    int stage = Queued;
    bool cancelRequested = false;
    bool cancelled = false;
    std::vector<std::pair<std::string, std::string>> outputs;  // output id and its asset id
    std::optional<Consumption> consumption;
  };

  struct KeyRecord {
    std::string bodyHash;
    Purpose purpose = Purpose::Synthesis;
    std::string taskId;
  };

  // Moves every task to the stage the clock has reached, in creation order, so charges that carry a
  // remainder from one task to the next are booked in a fixed order.
  void advance(TaskTime now);
  void enter(TaskRecord& t, const QuoteRecord& q, TaskTime at);
  int finalStage(const QuoteRecord& q) const { return q.fails ? Stored : Settled; }
  TaskRecord* find(std::string_view user, std::string_view id);

  std::string generationState(const TaskRecord& t, const QuoteRecord& q) const;
  std::string deliveryState(const TaskRecord& t, const QuoteRecord& q) const;
  std::string billingState(const TaskRecord& t, const QuoteRecord& q) const;
  json::Value taskValue(const TaskRecord& t) const;
  // Keeps a priced quote and answers it: the quote record with `extra` members after its own.
  Answer keep(contracts::Quote q, QuoteRecord record, const json::Value& extra, TaskTime now);

  int stepSeconds_ = kDefaultStepSeconds;
  std::uint32_t serial_ = 0;  // kept across resets, so no task id is ever given twice
  std::map<std::string, QuoteRecord, std::less<>> quotes_;
  std::map<std::string, TaskRecord, std::less<>> tasks_;           // id order is creation order
  std::map<std::pair<std::string, std::string>, KeyRecord> keys_;  // by user and key
  std::set<std::pair<std::string, std::string>> usedVoices_;       // user and voice id
  std::map<std::string, Rational, std::less<>> remainders_;        // by user
};

}  // namespace kelto::sandbox
