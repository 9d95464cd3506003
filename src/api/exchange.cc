#include "api/exchange.h"

#include <algorithm>
#include <utility>

#include "config/config.h"
#include "contracts/protocol.h"

namespace kelto::api {

namespace {

bool success(int status) {
  return status >= 200 && status <= 299;
}

Failure at(Step step, int status = 0) {
  return Failure{step, status, false, false, std::nullopt};
}

platform::Headers headersOf(const Call& call) {
  platform::Headers h = {{"Accept", "application/json"}};
  if (call.noStore) h.emplace_back("Cache-Control", "no-store");
  if (call.protocol) h.emplace_back("X-Kelto-Protocol", "1");
  if (!call.accessToken.empty()) h.emplace_back("Authorization", platform::bearer(call.accessToken));
  if (!call.idempotencyKey.empty()) h.emplace_back("Idempotency-Key", std::string(call.idempotencyKey));
  if (call.body) h.emplace_back("Content-Type", "application/json");
  return h;
}

}  // namespace

Status Rules::screen(const platform::Response& /*answer*/) const {
  return {};
}

Exchange::Exchange(std::string base, platform::HttpClient& http, const platform::Clock& clock)
    : base_(std::move(base)), http_(http), clock_(clock) {}

std::expected<platform::Response, Failure> Exchange::send(const platform::Context& ctx,
                                                          const Call& call) const {
  // Only the path takes part in the join; a query goes after it as it stands.
  const std::size_t q = call.path.find('?');
  auto url = config::JoinURL(base_, call.path.substr(0, q));
  if (!url) return std::unexpected(at(Step::Address));
  if (q != std::string_view::npos) *url += call.path.substr(q);

  platform::Request r;
  r.method = std::string(call.method);
  r.url = std::move(*url);
  r.headers = headersOf(call);
  if (call.body) r.body = std::string(*call.body);
  r.maxBody = call.maxBody;
  r.timeouts.total = call.limit;
  if (call.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - clock_.now());
    r.timeouts.total = std::clamp(left, std::chrono::milliseconds(1), call.limit);
  }

  auto response = http_.send(ctx, r);
  platform::wipeCredentials(r);
  if (response) return std::move(*response);
  const platform::HttpError& e = response.error();
  Failure f{Step::Transport, e.status, ctx.cancelled(), call.deadline && clock_.now() >= *call.deadline,
            std::nullopt};
  if (e.failure == platform::HttpFailure::InvalidRequest) {
    f.step = Step::Request;
  } else if (e.status != 0 || e.failure == platform::HttpFailure::TooLarge ||
             e.failure == platform::HttpFailure::SinkFailed) {
    // Once the answer's status line arrived, any failure is one of reading its body.
    f.step = Step::Body;
  }
  return std::unexpected(f);
}

Result<Answer> Exchange::call(const platform::Context& ctx, const Call& call, const Rules& rules) const {
  auto response = send(ctx, call);
  if (!response) return std::unexpected(rules.failed(response.error()));
  if (auto screened = rules.screen(*response); !screened) return std::unexpected(screened.error());

  const int status = response->status;
  // The envelope is read before the status is looked at: an error page that is not JSON is a broken
  // answer, whatever its status.
  auto envelope = contracts::readEnvelope(response->body);
  if (!envelope) return std::unexpected(rules.failed(at(Step::Envelope, status)));
  if (!success(status) || envelope->error) {
    // The server's message and request id are never passed on, only a code the client allowlists.
    if (envelope->error) {
      if (auto own = rules.passOn(*envelope->error)) return std::unexpected(std::move(*own));
    }
    Failure f = at(Step::Status, status);
    if (auto hint = platform::findHeader(response->headers, "Retry-After")) {
      f.retryAfter = readRetryAfter(*hint, clock_.now());
    }
    return std::unexpected(rules.failed(f));
  }
  if (!envelope->data) return std::unexpected(rules.failed(at(Step::Data, status)));
  return Answer{status, std::move(response->headers), std::move(*envelope->data),
                std::move(envelope->dataText)};
}

}  // namespace kelto::api
