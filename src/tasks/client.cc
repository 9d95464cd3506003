/*
 * Takes one request of the task client from identity check to decoded data. The request method
 * borrows an identity and token from the session, asks the account binding for a verdict, and goes
 * on to exchange only when the account is the same. The exchange sends the call, then checks the
 * answer twice: the caller's fill decodes it, and requiredResponseFields inspects the raw text.
 * Rules turns each failed step into one of the client's own codes. A pause hint travels beside the
 * error, through a reference that Rules writes and request reads.
 */
#include "tasks/client.h"

#include <algorithm>
#include <map>

#include "tasks/failure.h"
#include "tasks/quotes.h"

namespace kelto::tasks {

namespace {

// A hint above this limit is dropped, not clamped: 86400 seconds is kept, 86401 gives zero.
constexpr auto kMaxRetryAfter = std::chrono::seconds(86400);

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

using Members = json::MembersByName;

// Keeps an absent name (nullptr) apart from a literal null (a value whose isNull is true). The
// rules below treat the two differently.
const json::Value* member(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// cancelRequested must be present and a real boolean; errorCode may be absent but not null.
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
  if (items == nullptr || cursor == nullptr || cursor->isNull()) return false;
  // A null list passes here; List refuses it with the other page rules.
  if (items->isNull()) return true;
  // The isArray test comes first so that items() is read only from an array. An empty page passes.
  return items->isArray() && std::all_of(items->items().begin(), items->items().end(), taskMembers);
}

bool outputListMembers(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m) return false;
  const json::Value* items = member(*m, "items");
  if (items == nullptr || !items->isArray()) return false;
  return std::all_of(items->items().begin(), items->items().end(), [](const json::Value& item) {
    // Only the output's direct members are tested; a null nested deeper passes.
    return item.isObject() && std::none_of(item.members().begin(), item.members().end(),
                                           [](const json::Member& x) { return x.value.isNull(); });
  });
}

// The pause a "Retry-After" hint asks for, within a day; zero without a usable hint.
std::chrono::seconds pauseFor(const std::optional<api::RetryAfter>& hint, platform::Time now) {
  if (!hint) return std::chrono::seconds(0);
  if (hint->seconds) return *hint->seconds <= kMaxRetryAfter ? *hint->seconds : std::chrono::seconds(0);
  // Reading the date relies on a hint without seconds having one.
  const auto ahead = *hint->date - now;
  if (ahead <= platform::Time::duration::zero() || ahead > kMaxRetryAfter) return std::chrono::seconds(0);
  // Rounds up so the pause never ends before the date: 29.2 seconds ahead becomes 30. The limit
  // was checked first, so the result stays within a day.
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

  // For a submission only the Address and Request steps keep a definite code. From Transport on,
  // the server may already have acted.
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
        // Submissions have returned by now, so they never store a pause. A 429 without a usable
        // hint stores zero, which differs from no value.
        if (f.status == 429 || f.status == 503) delay_ = pauseFor(f.retryAfter, clock_.now());
        return failure(Code::ServiceUnavailable);
      case api::Step::Body:
      case api::Step::Envelope:
      case api::Step::Data:
        break;
    }
    return doubtful(Code::UpstreamInvalid);
  }

  // A listed server code is a definite answer, so it passes even for a submission: QUOTE_EXPIRED
  // stays QUOTE_EXPIRED.
  std::optional<Error> passOn(const Error& server) const override {
    return api::passOnListed<Code>(server, serverCode, failure);
  }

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
  // Refers to a local of request, so a Rules object must not outlive that call.
  std::optional<std::chrono::seconds>& delay_;
};

}  // namespace

std::chrono::seconds retryAfter(std::string_view value, platform::Time now) {
  return pauseFor(api::readRetryAfter(value, now), now);
}

// Quote and billing rules work on the raw text, so they are chosen before the parse that the other
// kinds share.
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

// api_ reads config_ and http_, so both must stay declared before it in the class.
Client::Client(config::Public config, auth::UserSession& user, platform::Lookup lookup)
    : config_(std::move(config)), user_(user), http_(std::move(lookup)), api_(config_.apiUrl, http_, clock) {}

// The deadline instant itself counts as passed.
bool Client::ended(const platform::Context& ctx, std::optional<platform::Time> deadline) const {
  return ctx.cancelled() || (deadline && clock.now() >= *deadline);
}

Outcome<void> Client::request(const platform::Context& ctx, const Call& call, const Fill& fill) {
  std::optional<std::chrono::seconds> delay;
  Status done = user_.WithUser(ctx, [&](const auth::Identity& id, const std::string& token) -> Status {
    // Runs on every request and before the exchange, so a refused identity sends nothing.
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
  // fill may already have written its target when the second check fails, so a caller may use the
  // target only on success.
  if (!fill(answer->data) || !requiredResponseFields(answer->dataText, call.kind)) {
    return std::unexpected(rules.doubtful(Code::UpstreamInvalid));
  }
  return {};
}

}  // namespace kelto::tasks
