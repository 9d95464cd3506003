#include "tasks/client.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "tasks/failure.h"
#include "tasks/quotes.h"

namespace kelto::tasks {

namespace {

constexpr std::size_t kMaxAnswer = 1048576;
constexpr auto kExchangeLimit = std::chrono::milliseconds(30000);
constexpr auto kMaxRetryAfter = std::chrono::seconds(86400);

std::unexpected<Error> fail(std::string_view code) {
  return std::unexpected(failure(code));
}

using Members = json::MembersByName;

const json::Value* member(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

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
  return items->isArray() && std::all_of(items->items().begin(), items->items().end(), taskMembers);
}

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

bool decimalSeconds(std::string_view v, long long& out) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

std::chrono::seconds retryAfter(std::string_view value, platform::Time now) {
  long long seconds = 0;
  if (decimalSeconds(value, seconds)) {
    return seconds <= kMaxRetryAfter.count() ? std::chrono::seconds(seconds) : std::chrono::seconds(0);
  }
  auto date = platform::parseHTTPDate(value, now);
  if (!date) return std::chrono::seconds(0);
  const auto ahead = *date - now;
  if (ahead <= platform::Time::duration::zero() || ahead > kMaxRetryAfter) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(ahead);
}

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

Client::Client(config::Public config, auth::UserSession& user, platform::Lookup lookup)
    : config_(std::move(config)), user_(user), http_(std::move(lookup)) {}

bool Client::ended(const platform::Context& ctx, std::optional<platform::Time> deadline) const {
  return ctx.cancelled() || (deadline && now() >= *deadline);
}

Outcome<void> Client::request(const platform::Context& ctx, const Call& call, const Fill& fill) {
  std::optional<std::chrono::seconds> delay;
  Status done = user_.WithUser(ctx, [&](const auth::Identity& id, const std::string& token) -> Status {
    if (id.appId != config_.appId || id.identityId.empty() || id.globalUserId.empty()) {
      return fail("AUTH_EXPIRED");
    }
    {
      std::lock_guard lock(mu_);
      if (!bound_) {
        bound_ = id;
      } else if (bound_->appId != id.appId || bound_->identityId != id.identityId ||
                 bound_->globalUserId != id.globalUserId) {
        return fail("AUTH_ACCOUNT_MISMATCH");
      }
    }
    return exchange(ctx, call, token, fill, delay);
  });
  if (done) return {};
  return std::unexpected(Delayed{std::move(done.error()), delay});
}

Status Client::exchange(const platform::Context& ctx, const Call& call, const std::string& token,
                        const Fill& fill, std::optional<std::chrono::seconds>& delay) {
  // For a submission every doubt about the outcome is the same answer: repeat with the same key.
  const auto doubtful = [&](std::string_view plain) {
    return fail(call.submission ? "SUBMISSION_UNCONFIRMED" : plain);
  };

  // The query goes after the joined path as it stands; only the path takes part in the join.
  const std::size_t q = call.path.find('?');
  auto url = config::JoinURL(config_.apiUrl, std::string_view(call.path).substr(0, q));
  if (!url) return fail("INPUT_INVALID");
  if (q != std::string::npos) *url += call.path.substr(q);

  platform::Request r;
  r.method = std::string(call.method);
  r.url = std::move(*url);
  r.headers = {
      {"Authorization", "Bearer " + token}, {"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}};
  if (!call.key.empty()) r.headers.emplace_back("Idempotency-Key", std::string(call.key));
  if (call.body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *call.body;
  }
  r.maxBody = kMaxAnswer;
  r.timeouts.total = kExchangeLimit;
  if (call.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - now());
    r.timeouts.total = std::clamp(left, std::chrono::milliseconds(1), kExchangeLimit);
  }

  auto response = http_.send(ctx, r);
  if (!response) {
    const platform::HttpError& e = response.error();
    if (e.failure == platform::HttpFailure::InvalidRequest) return fail("INPUT_INVALID");
    // The status line had arrived: the body broke off or was too large.
    if (e.status != 0) return doubtful("UPSTREAM_INVALID");
    if (call.submission) return fail("SUBMISSION_UNCONFIRMED");
    return fail(ended(ctx, call.deadline) ? "WAIT_INTERRUPTED" : "SERVICE_UNAVAILABLE");
  }

  const std::string& body = response->body;
  if ((call.kind == Kind::Quote || call.kind == Kind::TaskBilling) && !billingEnvelope(body)) {
    return fail("UPSTREAM_INVALID");
  }
  // The envelope is read before the status is looked at: a non-JSON error page is a broken answer.
  auto envelope = contracts::readEnvelope(body);
  if (!envelope) return doubtful("UPSTREAM_INVALID");

  const int status = response->status;
  if (status < 200 || status > 299 || envelope->error) {
    // The server's message and request id are never passed on, only an allowlisted code.
    if (envelope->error && serverCode(envelope->error->code)) return fail(envelope->error->code);
    if (call.submission) return fail("SUBMISSION_UNCONFIRMED");
    if (status == 429 || status == 503) {
      auto hint = platform::findHeader(response->headers, "Retry-After");
      delay = retryAfter(hint ? *hint : std::string_view(), now());
    }
    return fail("SERVICE_UNAVAILABLE");
  }

  if (!envelope->data || !fill(*envelope->data) || !requiredResponseFields(envelope->dataText, call.kind)) {
    return doubtful("UPSTREAM_INVALID");
  }
  return {};
}

}  // namespace kelto::tasks
