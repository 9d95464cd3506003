// The client of the media API's quote and task endpoints. Every operation goes through one request
// pipeline: bound to the first account it sees, strict about the answer's shape, and mapping every
// failure to the client's own error table. A request that may have created a task turns every doubtful
// outcome into SUBMISSION_UNCONFIRMED, so the user repeats it with the same idempotency key.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/exchange.h"
#include "auth/binding.h"
#include "config/config.h"
#include "contracts/amount.h"
#include "contracts/error.h"
#include "contracts/quote.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/http.h"
#include "tasks/billing.h"
#include "tasks/lifecycle.h"
#include "tasks/outputs.h"

namespace kelto::tasks {

// An error that suggests a pause before the next try (429 and 503 answers). Whoever prints it prints
// `error`; only Wait reads `delay`.
struct Delayed {
  Error error;
  std::optional<std::chrono::seconds> delay;
};

template <class T>
using Outcome = std::expected<T, Delayed>;

// The record an answer's data must hold.
enum class Kind { Quote, Task, TaskList, TaskOutputList, TaskBilling };

// The pause a Retry-After value asks for: 0 to 86400 seconds as a decimal integer, or the time until an
// HTTP date when that is more than zero and at most a day away; otherwise zero.
std::chrono::seconds retryAfter(std::string_view value, platform::Time now);

// The member rules of an answer's raw data for `kind`, beyond what strict decoding checks (presence,
// literal nulls, booleans, the member sets of amounts).
bool requiredResponseFields(std::string_view data, Kind kind);

class Client {
 public:
  // `lookup` supplies the proxy and certificate variables of the environment. Connections close with
  // the client.
  Client(config::Public config, auth::UserSession& user, platform::Lookup lookup);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The clock and the timer of Wait, of the exchanges' deadlines and of the quote expiry check; tests
  // replace it.
  platform::Clock clock = platform::systemClock();

  // Prices a request. The request is checked before anything is sent (its own INPUT_INVALID); the
  // answer must be a valid quote for this very request, expiring within the next 15 minutes, else
  // UPSTREAM_INVALID.
  Result<contracts::Quote> Quote(const platform::Context& ctx, const contracts::QuoteCreateRequest& input);

  // Turns a quote into a task under the caller's idempotency key. INPUT_INVALID (nothing sent) for a
  // bad id or key; any doubtful outcome, including an answer about another quote, is
  // SUBMISSION_UNCONFIRMED.
  Result<Task> Create(const platform::Context& ctx, std::string_view quoteId, std::string_view key);

  // Reads a task / asks for its cancellation. INPUT_INVALID for a bad id; UPSTREAM_INVALID for an answer
  // that is not a valid record of that task.
  Result<Task> Get(const platform::Context& ctx, std::string_view id);
  Result<Task> Cancel(const platform::Context& ctx, std::string_view id);

  // One page of tasks after the cursor `after` (empty for the first page), at most `limit` (1 to 100).
  Result<TaskList> List(const platform::Context& ctx, std::string_view after, int limit);

  // Watches the task until it is at rest (see atRest) and returns it. Status changes go to `progress`
  // when given. Retryable failures are retried with growing pauses, at most 5 in a row. Ends with
  // WAIT_INTERRUPTED when the run is cancelled or `timeout` has passed; the task itself goes on.
  Result<Task> Wait(const platform::Context& ctx, std::string_view id, platform::Output* progress,
                    std::chrono::milliseconds timeout);

  // The task's outputs in the order received. INPUT_INVALID for a bad id; UPSTREAM_INVALID for a list
  // that breaks validOutputs.
  Result<std::vector<TaskOutput>> Outputs(const platform::Context& ctx, std::string_view id);

  // The task's charge record. INPUT_INVALID for a bad id; UPSTREAM_INVALID for a record that breaks
  // validBilling.
  Result<TaskBilling> Billing(const platform::Context& ctx, std::string_view id);

 private:
  struct Call {
    std::string_view method;
    std::string path;  // "/v1/..." with any query
    std::string_view key;
    bool submission = false;
    std::optional<std::string> body;  // serialised JSON
    Kind kind = Kind::Task;
    std::optional<platform::Time> deadline;  // Wait's end, which also bounds the exchange
  };
  // Fills the target from the answer's data; false when the data does not decode into it.
  using Fill = std::function<bool(const json::Value& data)>;

  // One attempt: identity check and account binding, the exchange, and the answer's shape.
  Outcome<void> request(const platform::Context& ctx, const Call& call, const Fill& fill);
  Status exchange(const platform::Context& ctx, const Call& call, const std::string& token, const Fill& fill,
                  std::optional<std::chrono::seconds>& delay);
  Outcome<Task> task(const platform::Context& ctx, std::string_view method, std::string_view id,
                     std::string_view suffix, std::optional<platform::Time> deadline);
  bool ended(const platform::Context& ctx, std::optional<platform::Time> deadline) const;

  config::Public config_;
  auth::UserSession& user_;
  platform::HttpClient http_;
  api::Exchange api_;
  auth::AccountBinding binding_;
};

}  // namespace kelto::tasks
