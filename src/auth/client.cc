/*
 * Sends the sign-in requests and turns each outcome into a value or a failure. post() goes to the
 * Corvane address and hands an unsuccessful status back as a number with a retry time, for its
 * caller to judge; identity() goes to the API address and settles the status itself through
 * IdentityRules. Both sort failed exchanges with remoteFailure(). A caller of post() can build its
 * body with scopeBody() and map a status it does not handle with remoteError().
 */
#include "auth/client.h"

#include <algorithm>

#include "api/retry_after.h"
#include "auth/failure.h"
#include "json/binding.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/secret.h"

namespace kelto::auth {

namespace {

constexpr std::size_t kMaxAnswer = 65536;
constexpr auto kExchangeLimit = std::chrono::seconds(15);

// Status 0 makes isHttp() false, so remoteError() returns the record unchanged.
RemoteFailure fromError(Error e) {
  return RemoteFailure{std::move(e), 0, {}};
}

// How the subsystem reads an exchange that did not get a usable answer: an unsuccessful status is the
// caller's to judge; anything else is an error of its own.
RemoteFailure remoteFailure(const api::Failure& f) {
  // Tested first, so that a cancelled exchange is reported as such whatever step or status it had
  // reached.
  if (f.cancelled) return fromError(failure(Code::AuthCancelled));
  if (f.step == api::Step::Address || f.step == api::Step::Request)
    return fromError(failure(Code::UpstreamInvalid));
  // Has to be caught here: RemoteFailure takes status 0 to mean "not an HTTP failure", so passing
  // it on below would yield an empty error record.
  if (f.status == 0) return fromError(failure(Code::ServiceUnavailable));
  if (f.status < 200 || f.status > 299) return RemoteFailure{{}, f.status, Time{}};
  // A successful status with a body that broke off or does not read.
  return fromError(failure(Code::UpstreamInvalid));
}

// The identity check passes no server code on: its answer is the identity or a failure by status.
class IdentityRules final : public api::Rules {
 public:
  Error failed(const api::Failure& f) const override {
    const RemoteFailure r = remoteFailure(f);
    if (!r.isHttp()) return r.error;
    // A 403 counts as an outage here, whereas remoteError() reads it as AuthNotConfigured.
    return failure(r.status == 401 ? Code::AuthExpired : Code::ServiceUnavailable);
  }
  std::optional<Error> passOn(const Error& /*server*/) const override { return std::nullopt; }
};

}  // namespace

// Uses the same member names as readIdentity(), so the two have to change together.
json::Value identityValue(const Identity& id) {
  auto v = json::Value::object();
  v.add("appId", json::Value::string(id.appId));
  v.add("expiresAt", json::Value::string(platform::formatRFC3339(id.expiresAt)));
  v.add("globalUserId", json::Value::string(id.globalUserId));
  v.add("identityId", json::Value::string(id.identityId));
  v.add("platform", json::Value::string(id.platform));
  v.add("sessionFamilyId", json::Value::string(id.sessionFamilyId));
  return v;
}

std::optional<Identity> readIdentity(const json::Value& v) {
  json::Fields f(v, json::Mode::Lenient);
  return f.result(Identity{
      .appId = f.text("appId"),
      .expiresAt = f.read("expiresAt", readTime),
      .globalUserId = f.text("globalUserId"),
      .identityId = f.text("identityId"),
      .platform = f.text("platform"),
      .sessionFamilyId = f.text("sessionFamilyId"),
  });
}

// With a 429, "5" gives now + 5 s, while no header or "7200" (outside 1 to 3600) gives now + 60 s.
// With a 503 the fallback is Time{}, meaning no hint.
Time retryTime(int status, std::optional<std::string_view> retryAfter, Time now) {
  const Time start = status == 429 ? now + std::chrono::seconds(60) : Time{};
  const auto hint = retryAfter ? api::readRetryAfter(*retryAfter, now) : std::nullopt;
  if (!hint) return start;
  if (hint->seconds) {
    const auto s = *hint->seconds;
    return s >= std::chrono::seconds(1) && s <= std::chrono::seconds(3600) ? now + s : start;
  }
  // A date has to lie in the future but, unlike a number of seconds, has no upper limit.
  return *hint->date > now ? *hint->date : start;
}

Error remoteError(const RemoteFailure& f) {
  if (!f.isHttp()) return f.error;
  if (f.status == 401) return failure(Code::AuthExpired);
  if (f.status == 403) return failure(Code::AuthNotConfigured);
  if (f.status == 429) return failure(Code::AuthRateLimited);
  // Takes what the tests above left, such as 404 or 409, so it has to follow them.
  if (f.status < 500) return failure(Code::UpstreamInvalid);
  return failure(Code::ServiceUnavailable);
}

json::Value scopeBody(const AuthService& client,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
  std::vector<json::Member> members;
  members.push_back({"appId", json::Value::string(client.config().appId)});
  members.push_back({"platform", json::Value::string(client.platform())});
  for (const auto& [name, value] : more)
    members.push_back({std::string(name), json::Value::string(std::string(value))});
  // Request bodies are maps: their members go out in ascending order of name.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return json::Value::object(std::move(members));
}

// Both exchanges are built from cfg_, http_ and clock_, which therefore have to stay declared
// before them.
Client::Client(config::Public cfg, platform::Lookup lookup, platform::Clock clock)
    : cfg_(std::move(cfg)),
      os_(platform::osName()),
      clock_(std::move(clock)),
      http_(std::move(lookup)),
      corvane_(cfg_.corvaneUrl, http_, clock_),
      api_(cfg_.apiUrl, http_, clock_) {}

Remote<json::Value> Client::post(const platform::Context& ctx, std::string_view endpoint,
                                 const json::Value& body, std::optional<Time> deadline) {
  if (!config::ValidBaseURL(cfg_.corvaneUrl))
    return std::unexpected(fromError(failure(Code::UpstreamInvalid)));
  const std::string path = "/client/v1/" + std::string(endpoint);
  // The body may carry a refresh token, a device code or a claim proof.
  const platform::Secret text(json::write(body));
  // The body is a view of `text`, which has to outlive send(). With protocol off and no access
  // token, neither X-Kelto-Protocol nor Authorization goes out.
  api::Call call{.method = "POST",
                 .path = path,
                 .body = text.view(),
                 .protocol = false,
                 .noStore = true,
                 .maxBody = kMaxAnswer,
                 .limit = kExchangeLimit,
                 .deadline = deadline};
  auto response = corvane_.send(ctx, call);
  if (!response) return std::unexpected(remoteFailure(response.error()));
  // An unsuccessful answer that arrives as a response still has its headers, so its retry time can
  // be read, unlike one that went through remoteFailure().
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(RemoteFailure{
        {},
        response->status,
        retryTime(response->status, platform::findHeader(response->headers, "Retry-After"), clock_.now())});
  }
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(fromError(failure(Code::UpstreamInvalid)));
  return std::move(*parsed);
}

Result<Identity> Client::identity(const platform::Context& ctx, const State& state) {
  if (!state.session || !state.account) return std::unexpected(failure(Code::AuthRequired));
  if (!config::ValidBaseURL(cfg_.apiUrl)) return std::unexpected(failure(Code::UpstreamInvalid));
  api::Call call{.path = "/v1/me",
                 .accessToken = state.session->accessToken.view(),
                 .noStore = true,
                 .maxBody = kMaxAnswer,
                 .limit = kExchangeLimit};
  auto answer = api_.call(ctx, call, IdentityRules{});
  if (!answer) return std::unexpected(answer.error());
  if (answer->data.isNull()) return std::unexpected(failure(Code::UpstreamInvalid));
  auto id = readIdentity(answer->data);
  if (!id) return std::unexpected(failure(Code::UpstreamInvalid));
  const Account& a = *state.account;
  // An identity that expires exactly now is already refused, and it gets the same code as one of
  // another account or platform.
  if (id->appId != a.appId || id->identityId != a.identityId || id->globalUserId != a.globalUserId ||
      id->platform != platform_ || id->expiresAt <= clock_.now() || id->sessionFamilyId.empty()) {
    return std::unexpected(failure(Code::AuthAccountMismatch));
  }
  return std::move(*id);
}

}  // namespace kelto::auth
