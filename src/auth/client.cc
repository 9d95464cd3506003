#include "auth/client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "auth/failure.h"
#include "platform/clock.h"

namespace kelto::auth {

namespace {

constexpr std::size_t kMaxAnswer = 65536;
constexpr auto kExchangeLimit = std::chrono::seconds(15);

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

RemoteFailure fromError(Error e) {
  return RemoteFailure{std::move(e), 0, {}};
}

}  // namespace

std::optional<Time> readTime(const json::Value* v) {
  if (!v || v->isNull()) return Time{};
  if (!v->isString()) return std::nullopt;
  return platform::parseRFC3339(v->text());
}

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
  static constexpr std::array<std::string_view, 6> kFields = {"appId",      "expiresAt", "globalUserId",
                                                              "identityId", "platform",  "sessionFamilyId"};
  auto b = json::bind(v, kFields, json::Mode::Lenient);
  if (!b) return std::nullopt;
  Identity id;
  auto appId = json::readString((*b)[0]);
  auto expires = readTime((*b)[1]);
  auto global = json::readString((*b)[2]);
  auto identity = json::readString((*b)[3]);
  auto plat = json::readString((*b)[4]);
  auto family = json::readString((*b)[5]);
  if (!appId || !expires || !global || !identity || !plat || !family) return std::nullopt;
  id.expiresAt = *expires;
  id.appId = std::move(*appId);
  id.globalUserId = std::move(*global);
  id.identityId = std::move(*identity);
  id.platform = std::move(*plat);
  id.sessionFamilyId = std::move(*family);
  return id;
}

Time retryTime(int status, std::optional<std::string_view> retryAfter, Time now) {
  Time at{};
  if (status == 429) at = now + std::chrono::seconds(60);
  if (!retryAfter) return at;
  const std::string_view v = *retryAfter;
  long seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  const bool decimal = !v.empty() && ec == std::errc() && end == v.data() + v.size() &&
                       std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) {
    if (seconds >= 1 && seconds <= 3600) return now + std::chrono::seconds(seconds);
    return at;
  }
  if (auto date = platform::parseHTTPDate(v); date && *date > now) return *date;
  return at;
}

Error remoteError(const RemoteFailure& f) {
  if (!f.isHttp()) return f.error;
  if (f.status == 401) return failure("AUTH_EXPIRED");
  if (f.status == 403) return failure("AUTH_NOT_CONFIGURED");
  if (f.status == 429) return failure("AUTH_RATE_LIMITED");
  if (f.status < 500) return failure("UPSTREAM_INVALID");
  return failure("SERVICE_UNAVAILABLE");
}

json::Value scopeBody(const AuthService& client,
                      std::initializer_list<std::pair<std::string_view, std::string>> more) {
  std::vector<json::Member> members;
  members.push_back({"appId", json::Value::string(client.config().appId)});
  members.push_back({"platform", json::Value::string(client.platform())});
  for (const auto& [name, value] : more) members.push_back({std::string(name), json::Value::string(value)});
  // Request bodies are maps: their members go out in ascending order of name.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return json::Value::object(std::move(members));
}

Client::Client(config::Public cfg, platform::Lookup lookup, std::function<Time()> now)
    : cfg_(std::move(cfg)), os_(kOS), now_(std::move(now)), http_(std::move(lookup)) {}

Remote<json::Value> Client::post(const platform::Context& ctx, std::string_view endpoint,
                                 const json::Value& body, std::optional<Time> deadline) {
  return request(ctx, cfg_.corvaneUrl, "/client/v1/" + std::string(endpoint), "POST", "", body, deadline);
}

Remote<json::Value> Client::request(const platform::Context& ctx, std::string_view base,
                                    std::string_view path, std::string_view method,
                                    std::string_view accessToken, const std::optional<json::Value>& body,
                                    std::optional<Time> deadline) {
  if (!config::ValidBaseURL(base)) return std::unexpected(fromError(failure("UPSTREAM_INVALID")));
  auto url = config::JoinURL(base, path);
  if (!url) return std::unexpected(fromError(failure("UPSTREAM_INVALID")));
  platform::Request r;
  r.method = std::string(method);
  r.url = std::move(*url);
  r.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-store"}};
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::write(*body);
  }
  if (!accessToken.empty()) {
    r.headers.emplace_back("Authorization", "Bearer " + std::string(accessToken));
    r.headers.emplace_back("X-Kelto-Protocol", "1");
  }
  r.maxBody = kMaxAnswer;
  r.timeouts.total = kExchangeLimit;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now_());
    r.timeouts.total = std::clamp(left, std::chrono::milliseconds(1),
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kExchangeLimit));
  }
  auto response = http_.send(ctx, r);
  if (!response) {
    const auto& e = response.error();
    if (ctx.cancelled()) return std::unexpected(fromError(failure("AUTH_CANCELLED")));
    // A failure after a successful status line is a broken answer body; before it, no answer at all.
    if (e.status >= 200 && e.status <= 299) return std::unexpected(fromError(failure("UPSTREAM_INVALID")));
    if (e.status != 0 && e.failure != platform::HttpFailure::InvalidRequest) {
      return std::unexpected(RemoteFailure{{}, e.status, Time{}});
    }
    if (e.failure == platform::HttpFailure::InvalidRequest) {
      return std::unexpected(fromError(failure("UPSTREAM_INVALID")));
    }
    return std::unexpected(fromError(failure("SERVICE_UNAVAILABLE")));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(RemoteFailure{
        {},
        response->status,
        retryTime(response->status, platform::findHeader(response->headers, "Retry-After"), now_())});
  }
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(fromError(failure("UPSTREAM_INVALID")));
  return std::move(*parsed);
}

Result<Identity> Client::identity(const platform::Context& ctx, const State& state) {
  if (!state.session || !state.account) return std::unexpected(failure("AUTH_REQUIRED"));
  auto answer =
      request(ctx, cfg_.apiUrl, "/v1/me", "GET", state.session->accessToken, std::nullopt, std::nullopt);
  if (!answer) {
    const RemoteFailure& f = answer.error();
    if (!f.isHttp()) return std::unexpected(f.error);
    return std::unexpected(failure(f.status == 401 ? "AUTH_EXPIRED" : "SERVICE_UNAVAILABLE"));
  }
  static constexpr std::array<std::string_view, 2> kEnvelope = {"data", "error"};
  auto b = json::bind(*answer, kEnvelope, json::Mode::Lenient);
  if (!b && !answer->isNull()) return std::unexpected(failure("UPSTREAM_INVALID"));
  const json::Value* data = b ? (*b)[0] : nullptr;
  const json::Value* error = b ? (*b)[1] : nullptr;
  if ((error && !error->isNull()) || !data || data->isNull())
    return std::unexpected(failure("UPSTREAM_INVALID"));
  auto id = readIdentity(*data);
  if (!id) return std::unexpected(failure("UPSTREAM_INVALID"));
  const Account& a = *state.account;
  if (id->appId != a.appId || id->identityId != a.identityId || id->globalUserId != a.globalUserId ||
      id->platform != platform_ || id->expiresAt <= now_() || id->sessionFamilyId.empty()) {
    return std::unexpected(failure("AUTH_ACCOUNT_MISMATCH"));
  }
  return std::move(*id);
}

}  // namespace kelto::auth
