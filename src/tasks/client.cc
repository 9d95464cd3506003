/*
 * Talks to the task service for a signed-in user: quotes, task creation, reading, cancelling,
 * listing, waiting, outputs and billing. A public method checks its input, describes a Call and
 * passes request a callback that fills the result; request obtains identity and token, and
 * exchange sends the call and checks the members of the answer. The method then judges the values,
 * so a result is returned only after both checks. Rules turns failures into this client's errors
 * and hands back the pause the service asked for, which Wait uses to time its next poll.
 */
#include "tasks/client.h"

#include <algorithm>
#include <string>

#include "contracts/hash.h"
#include "contracts/page.h"
#include "contracts/quote.h"
#include "json/binding.h"
#include "json/writer.h"
#include "tasks/failure.h"
#include "tasks/patterns.h"
#include "tasks/quotes.h"
#include "tasks/record_io.h"

namespace kelto::tasks {

namespace {

constexpr auto kMaxRetryAfter = std::chrono::seconds(86400);
constexpr auto kPollPause = std::chrono::seconds(2);
// Wait gives up on the sixth failure in a row; a successful read starts the count again.
constexpr int kMaxFailures = 5;
std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

using Members = json::MembersByName;

const json::Value* member(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// The presence of cancelRequested is tested here on the JSON value, because a plain bool in a
// record cannot show that the member was missing. errorCode may be absent but not null.
bool taskMembers(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m) return false;
  const json::Value* cancel = member(*m, "cancelRequested");
  const json::Value* code = member(*m, "errorCode");
  return cancel != nullptr && cancel->isBool() && (code == nullptr || !code->isNull());
}

bool taskListMembers(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m) return false;
  const json::Value* items = member(*m, "items");
  const json::Value* cursor = member(*m, "nextCursor");
  // The cursor has to be present even on the last page; only null or absence is refused here.
  if (items == nullptr || cursor == nullptr || cursor->isNull()) return false;
  // A null list passes here; List refuses it with the other page rules.
  if (items->isNull()) return true;
  return items->isArray() && std::all_of(items->items().begin(), items->items().end(), taskMembers);
}

// Stricter than the task list: the items must be a real array, and no member of an output may be
// null, whatever its name.
bool outputListMembers(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m) return false;
  const json::Value* items = member(*m, "items");
  if (items == nullptr || !items->isArray()) return false;
  return std::all_of(items->items().begin(), items->items().end(), [](const json::Value& item) {
    return item.isObject() && std::none_of(item.members().begin(), item.members().end(),
                                           [](const json::Member& x) { return x.value.isNull(); });
  });
}

// The pause a "Retry-After" hint asks for, within a day; zero without a usable hint.
std::chrono::seconds pauseFor(const std::optional<api::RetryAfter>& hint, platform::Time now) {
  // A hint holds seconds or a date; the date is read without a test once seconds is empty. A pause
  // longer than a day is dropped to zero, not shortened to a day.
  if (!hint) return std::chrono::seconds(0);
  if (hint->seconds) return *hint->seconds <= kMaxRetryAfter ? *hint->seconds : std::chrono::seconds(0);
  const auto ahead = *hint->date - now;
  if (ahead <= platform::Time::duration::zero() || ahead > kMaxRetryAfter) return std::chrono::seconds(0);
  // Rounding up keeps the pause from ending before the date: 1.2 seconds ahead becomes 2.
  return std::chrono::ceil<std::chrono::seconds>(ahead);
}

// The task client's side of the exchange: its error table, its allowlist, and the submission rule.
class Rules final : public api::Rules {
 public:
  // `delay` receives the pause a 429 or 503 answer asks for.
  Rules(bool submission, Kind kind, const platform::Clock& clock, std::optional<std::chrono::seconds>& delay)
      : submission_(submission), kind_(kind), clock_(clock), delay_(delay) {}

  // For a submission every doubt about the outcome is the same answer: repeat with the same key.
  Error doubtful(Code plain) const { return failure(submission_ ? Code::SubmissionUnconfirmed : plain); }

  // Maps the step that failed to an error code. Address and request failures mean bad input even
  // for a submission; from transport onwards a submission may have reached the service, so it is
  // reported as unconfirmed.
  Error failed(const api::Failure& f) const override {
    switch (f.step) {
      case api::Step::Address:
      case api::Step::Request:
        return failure(Code::InputInvalid);
      case api::Step::Transport:
        if (submission_) return failure(Code::SubmissionUnconfirmed);
        return failure(f.cancelled || f.overdue ? Code::WaitInterrupted : Code::ServiceUnavailable);
      case api::Step::Status:
        if (submission_) return failure(Code::SubmissionUnconfirmed);
        // delay_ refers to a variable of request(), which is why a const method can set it.
        // Without a usable hint it is still set, to zero, and Wait takes any set value as leave to
        // try again.
        if (f.status == 429 || f.status == 503) delay_ = pauseFor(f.retryAfter, clock_.now());
        return failure(Code::ServiceUnavailable);
      case api::Step::Body:
      case api::Step::Envelope:
      case api::Step::Data:
        break;
    }
    return doubtful(Code::UpstreamInvalid);
  }

  std::optional<Error> passOn(const Error& server) const override {
    return api::passOnListed<Code>(server, serverCode, failure);
  }

  // Only quotes and billing records have their raw body screened for the envelope; the other kinds
  // pass straight through.
  Status screen(const platform::Response& answer) const override {
    if ((kind_ == Kind::Quote || kind_ == Kind::TaskBilling) && !billingEnvelope(answer.body)) {
      return fail(Code::UpstreamInvalid);
    }
    return {};
  }

 private:
  bool submission_;
  Kind kind_;
  const platform::Clock& clock_;
  std::optional<std::chrono::seconds>& delay_;
};

}  // namespace

std::chrono::seconds retryAfter(std::string_view value, platform::Time now) {
  return pauseFor(api::readRetryAfter(value, now), now);
}

// Quote and billing checks take the raw text, so they come before the parse that the other kinds
// share. A kind without a rule is refused.
bool requiredResponseFields(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::Quote:
      return quoteFields(data);
    case Kind::TaskBilling:
      return billingFields(data);
    default:
      break;
  }
  auto doc = json::parse(data);
  if (!doc || !doc->isObject()) return false;
  switch (kind) {
    case Kind::Task:
      return taskMembers(*doc);
    case Kind::TaskList:
      return taskListMembers(*doc);
    case Kind::TaskOutputList:
      return outputListMembers(*doc);
    default:
      return false;
  }
}

// api_ is built from config_ and http_, and members are initialised in the order of their
// declaration, so those two must be declared ahead of it. The parameter config is already moved
// from by then.
Client::Client(config::Public config, auth::UserSession& user, platform::Lookup lookup)
    : config_(std::move(config)), user_(user), http_(std::move(lookup)), api_(config_.apiUrl, http_, clock) {}

bool Client::ended(const platform::Context& ctx, std::optional<platform::Time> deadline) const {
  return ctx.cancelled() || (deadline && clock.now() >= *deadline);
}

// delay lives here so that it outlasts the Rules object made in exchange and can be returned
// beside the error.
Outcome<void> Client::request(const platform::Context& ctx, const Call& call, const Fill& fill) {
  std::optional<std::chrono::seconds> delay;
  Status done = user_.WithUser(ctx, [&](const auth::Identity& id, const std::string& token) -> Status {
    // The account is checked before anything is sent, so a token of another or expired account
    // never reaches exchange.
    switch (binding_.admit(id, config_.appId)) {
      case auth::AccountBinding::Verdict::Expired:
        return fail(Code::AuthExpired);
      case auth::AccountBinding::Verdict::Other:
        return fail(Code::AuthAccountMismatch);
      case auth::AccountBinding::Verdict::Same:
        break;
    }
    return exchange(ctx, call, token, fill, delay);
  });
  if (done) return {};
  return std::unexpected(Delayed{std::move(done.error()), delay});
}

Status Client::exchange(const platform::Context& ctx, const Call& call, const std::string& token,
                        const Fill& fill, std::optional<std::chrono::seconds>& delay) {
  const Rules rules(call.submission, call.kind, clock, delay);
  const api::Call request{.method = call.method,
                          .path = call.path,
                          .accessToken = token,
                          .idempotencyKey = call.key,
                          .body = call.body,
                          .deadline = call.deadline};
  auto answer = api_.call(ctx, request, rules);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // fill writes the caller's object before the member check has run. Callers must therefore use
  // that object only when the request succeeded.
  if (!fill(answer->data) || !requiredResponseFields(answer->dataText, call.kind)) {
    return std::unexpected(rules.doubtful(Code::UpstreamInvalid));
  }
  return {};
}

// The input is encoded and decoded again locally, so a request that breaks the contract fails
// without a network call. The answer is then held against the input, the hash of the sent bytes
// and the current time.
Result<contracts::Quote> Client::Quote(const platform::Context& ctx,
                                       const contracts::QuoteCreateRequest& input) {
  auto bytes = contracts::EncodeQuoteInput(input);
  if (!bytes) return std::unexpected(failure(Code::InputInvalid));
  // Nothing is sent for a request the service would refuse anyway.
  if (auto checked = contracts::DecodeQuoteInput(*bytes); !checked) return std::unexpected(checked.error());

  contracts::Quote q;
  // The hash has to be taken before the next statement moves the bytes into the call.
  const std::string hash = contracts::RequestHash(*bytes);
  Call call{"POST", "/v1/quotes", {}, false, std::move(*bytes), Kind::Quote, std::nullopt};
  auto done =
      request(ctx, call, [&](const json::Value& data) { return assign(contracts::readQuote(&data), q); });
  if (!done) return std::unexpected(std::move(done.error().error));
  if (!acceptQuote(q, input, hash, clock.now())) return std::unexpected(failure(Code::UpstreamInvalid));
  return q;
}

// The only call marked as a submission, and the only one with a key. When its outcome is in doubt,
// the caller gets SubmissionUnconfirmed and can repeat with the same key.
Result<Task> Client::Create(const platform::Context& ctx, std::string_view quote, std::string_view key) {
  if (!ValidCreateInput(quote, key)) return std::unexpected(failure(Code::InputInvalid));
  json::Value body = json::Value::object();
  body.add("quoteId", json::Value::string(std::string(quote)));
  Task t;
  Call call{"POST", "/v1/tasks", key, true, json::write(body), Kind::Task, std::nullopt};
  auto done = request(ctx, call, [&](const json::Value& data) { return assign(readTask(&data), t); });
  if (!done) return std::unexpected(std::move(done.error().error));
  // The server answered, but not with the task this request was about.
  if (!validTask(t) || t.quoteId != quote) return std::unexpected(failure(Code::SubmissionUnconfirmed));
  return t;
}

// Shared by Get, Cancel and Wait, which differ in method, suffix and deadline. The id is checked
// before it goes into the path, and an answer about a different task is refused. Delayed keeps the
// requested pause, which only Wait uses.
Outcome<Task> Client::task(const platform::Context& ctx, std::string_view method, std::string_view id,
                           std::string_view suffix, std::optional<platform::Time> deadline) {
  if (!taskId(id)) return std::unexpected(Delayed{failure(Code::InputInvalid), std::nullopt});
  Task t;
  Call call{
      method,  "/v1/tasks/" + std::string(id) + std::string(suffix), {}, false, std::nullopt, Kind::Task,
      deadline};
  auto done = request(ctx, call, [&](const json::Value& data) { return assign(readTask(&data), t); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!validTask(t) || t.id != id)
    return std::unexpected(Delayed{failure(Code::UpstreamInvalid), std::nullopt});
  return t;
}

Result<Task> Client::Get(const platform::Context& ctx, std::string_view id) {
  auto t = task(ctx, "GET", id, "", std::nullopt);
  if (!t) return std::unexpected(std::move(t.error().error));
  return std::move(*t);
}

Result<Task> Client::Cancel(const platform::Context& ctx, std::string_view id) {
  auto t = task(ctx, "POST", id, "/cancel", std::nullopt);
  if (!t) return std::unexpected(std::move(t.error().error));
  return std::move(*t);
}

// An empty `after` asks for the first page and is left out of the path: a limit of 20 gives
// "/v1/tasks?limit=20".
Result<TaskList> Client::List(const platform::Context& ctx, std::string_view after, int limit) {
  if ((!after.empty() && !taskId(after)) || !contracts::validPageSize(limit)) {
    return std::unexpected(failure(Code::InputInvalid));
  }
  // Form-encoded, parameters in order of name; a task id needs no escaping.
  std::string path = "/v1/tasks?";
  if (!after.empty()) path += "after=" + std::string(after) + "&";
  path += "limit=" + std::to_string(limit);

  TaskList page;
  bool nullItems = false;
  Call call{"GET", std::move(path), {}, false, std::nullopt, Kind::TaskList, std::nullopt};
  auto done = request(ctx, call, [&](const json::Value& data) {
    json::Fields f(data, json::Mode::Lenient);
    const json::Value* items = f.value("items");
    // taskListMembers lets a null list through, so it is noted here and refused after the request
    // together with the other page rules.
    nullItems = items != nullptr && items->isNull();
    return assign(readTaskList(&data), page);
  });
  if (!done) return std::unexpected(std::move(done.error().error));
  if (nullItems || !validTaskPage(page, after, limit)) return std::unexpected(failure(Code::UpstreamInvalid));
  return page;
}

// Polls until the task is at rest, the context is cancelled or the timeout passes. One deadline is
// fixed at the start and given to each request, so slow answers use up the same time as the
// pauses.
Result<Task> Client::Wait(const platform::Context& ctx, std::string_view id, platform::Output* progress,
                          std::chrono::milliseconds timeout) {
  const platform::Time deadline = clock.now() + timeout;
  const auto interrupted = [] { return std::unexpected(failure(Code::WaitInterrupted)); };
  std::string last;
  int failures = 0;
  for (;;) {
    if (ended(ctx, deadline)) return interrupted();
    std::chrono::seconds pause = kPollPause;
    auto t = task(ctx, "GET", id, "", deadline);
    if (t) {
      const std::string status = statusText(*t);
      // A line is written only when the status text changes, not on each poll.
      if (status != last && progress != nullptr) {
        (void)progress->write("任务状态：" + status + "\n");  // losing a progress line is harmless
        last = status;
      }
      if (atRest(*t)) return std::move(*t);
      failures = 0;
    } else {
      // This test comes first because a request cut off by the deadline also arrives as an error,
      // and the caller should see the interruption instead.
      if (ended(ctx, deadline)) return interrupted();
      const Delayed& e = t.error();
      if (e.delay) {
        // A requested pause can lengthen the wait but not bring it below two seconds. An error
        // that carries one is retried without looking at its retryable flag.
        pause = std::max(*e.delay, kPollPause);
      } else if (!e.error.retryable) {
        return std::unexpected(e.error);
      }
      if (++failures > kMaxFailures) return std::unexpected(e.error);
      // The pause doubles with each failure in a row: at least 2, 4, 8, 16 and 32 seconds for the
      // first five. A longer requested pause wins.
      pause = std::max(pause, std::chrono::seconds(1LL << failures));
    }
    // The wait's end cuts the pause short, and then ends the wait.
    const platform::Time at = clock.now();
    // With 1.5 seconds left and a pause of 2, the step is 1500 ms; being shorter than the pause,
    // it ends the wait without another poll.
    const auto step = std::min<std::chrono::milliseconds>(
        pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - at));
    if (step <= std::chrono::milliseconds::zero() || !clock.wait(ctx, at + step) || step < pause)
      return interrupted();
  }
}

Result<std::vector<TaskOutput>> Client::Outputs(const platform::Context& ctx, std::string_view id) {
  if (!taskId(id)) return std::unexpected(failure(Code::InputInvalid));
  std::vector<TaskOutput> items;
  Call call{
      "GET",       "/v1/tasks/" + std::string(id) + "/outputs", {}, false, std::nullopt, Kind::TaskOutputList,
      std::nullopt};
  auto done =
      request(ctx, call, [&](const json::Value& data) { return assign(readTaskOutputList(&data), items); });
  if (!done) return std::unexpected(std::move(done.error().error));
  if (!validOutputs(items)) return std::unexpected(failure(Code::UpstreamInvalid));
  return items;
}

// Passing the id to validBilling makes sure the record belongs to the task asked for, besides
// checking its amounts.
Result<TaskBilling> Client::Billing(const platform::Context& ctx, std::string_view id) {
  if (!taskId(id)) return std::unexpected(failure(Code::InputInvalid));
  TaskBilling record;
  Call call{
      "GET",       "/v1/tasks/" + std::string(id) + "/billing", {}, false, std::nullopt, Kind::TaskBilling,
      std::nullopt};
  auto done =
      request(ctx, call, [&](const json::Value& data) { return assign(readTaskBilling(&data), record); });
  if (!done) return std::unexpected(std::move(done.error().error));
  if (!validBilling(record, id)) return std::unexpected(failure(Code::UpstreamInvalid));
  return record;
}

}  // namespace kelto::tasks
