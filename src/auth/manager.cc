#include "auth/manager.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>

#include "auth/failure.h"
#include "contracts/one_of.h"
#include "platform/clock.h"

namespace kelto::auth {

namespace {

using namespace std::chrono_literals;
using contracts::oneOf;
using ::kelto::Status;

constexpr auto kRefreshWindow = 30s;
constexpr auto kLongestAuthorization = 15min;
constexpr auto kLatePoll = 60s;
constexpr int kPollRetries = 3;

bool exactIdentifier(std::string_view s, std::size_t size) {
  return s.size() == size && identifier(s);
}
bool exactToken(std::string_view s, std::size_t size) {
  return s.size() == size && token(s);
}

bool transientPollError(const RemoteFailure& f) {
  if (f.isHttp()) return f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504;
  return is(f.error, Code::ServiceUnavailable);
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The verification page of an opening answer: https, a host, no credentials, query or fragment.
bool validVerificationURI(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && lower(u->scheme()) == "https" && configURL(text) && u->encoded_query().empty();
}

// The complete verification address is the same page with the user code as its only parameter.
bool validCompleteURI(std::string_view complete, std::string_view page, std::string_view userCode) {
  auto c = boost::urls::parse_uri(complete);
  auto p = boost::urls::parse_uri(page);
  if (!c || !p) return false;
  if (lower(c->scheme()) != lower(p->scheme()) || c->encoded_host_and_port() != p->encoded_host_and_port() ||
      c->path() != p->path() || c->encoded_path() != p->encoded_path()) {
    return false;
  }
  if (c->has_userinfo() || !c->encoded_fragment().empty()) return false;
  std::size_t count = 0;
  bool match = false;
  for (auto param : c->params()) {
    ++count;
    match = param.key == "code" && param.value == userCode;
  }
  return count == 1 && match;
}

}  // namespace

json::Value logoutValue(const LogoutResult& r) {
  auto v = json::Value::object();
  v.add("localCleared", json::Value::boolean(r.localCleared));
  v.add("remoteRevoked", json::Value::boolean(r.remoteRevoked));
  v.add("remoteRevocation", json::Value::string(r.remoteRevocation));
  return v;
}

std::optional<DeviceResponse> readDeviceResponse(const json::Value& v) {
  static constexpr std::array<std::string_view, 15> kFields = {
      "status",     "appId",           "platform",        "transactionId",
      "deviceCode", "userCode",        "verificationUri", "verificationUriComplete",
      "expiresAt",  "intervalSeconds", "nextPollAt",      "deliveryId",
      "session",    "account",         "acknowledged"};
  if (v.isNull()) return DeviceResponse{};
  auto b = json::bind(v, kFields, json::Mode::Lenient);
  if (!b) return std::nullopt;
  const auto& f = *b;
  DeviceResponse r;
  std::array<std::string*, 8> strings = {
      &r.status,     &r.appId,    &r.platform,        &r.transactionId,
      &r.deviceCode, &r.userCode, &r.verificationUri, &r.verificationUriComplete};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    auto s = json::readString(f[i]);
    if (!s) return std::nullopt;
    *strings[i] = std::move(*s);
  }
  auto expires = readTime(f[8]);
  auto next = readTime(f[10]);
  auto delivery = json::readString(f[11]);
  auto acknowledged = json::readBool(f[14]);
  if (!expires || !next || !delivery || !acknowledged) return std::nullopt;
  if (f[9] && !f[9]->isNull()) {
    auto interval = json::readInt64(f[9]);
    if (!interval) return std::nullopt;
    r.intervalSeconds = *interval;
  }
  if (f[12] && !f[12]->isNull()) {
    r.session = readSession(*f[12], json::Mode::Lenient);
    if (!r.session) return std::nullopt;
  }
  if (f[13] && !f[13]->isNull()) {
    r.account = readAccount(*f[13], json::Mode::Lenient);
    if (!r.account) return std::nullopt;
  }
  r.expiresAt = *expires;
  r.nextPollAt = *next;
  r.deliveryId = std::move(*delivery);
  r.acknowledged = *acknowledged;
  return r;
}

bool validSession(const std::optional<Session>& s, const std::optional<Account>& a, std::string_view appId,
                  Time at) {
  return s && a && a->appId == appId && identifier(a->identityId) && identifier(a->globalUserId) &&
         token(s->accessToken) && token(s->refreshToken) && s->expiresAt > at &&
         s->refreshExpiresAt > s->expiresAt;
}

bool sameAccount(const std::optional<Account>& a, const std::optional<Account>& b) {
  return a && b && a->appId == b->appId && a->identityId == b->identityId &&
         a->globalUserId == b->globalUserId;
}

bool configURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && u->has_authority() && !u->encoded_host().empty() && !u->has_userinfo() &&
         u->encoded_fragment().empty();
}

Manager::Manager(AuthService& client, Store& store, platform::Output& progress)
    : clock(platform::systemClock()), client_(client), store_(store), progress_(progress) {}

json::Value Manager::createBody(const Pending& p) const {
  const std::string device = "kelto-cli (" + client_.os() + ")";
  return scopeBody(client_, {{"claimChallenge", challenge(p.claimProof)},
                             {"clientTransactionId", p.clientTransactionId},
                             {"deviceName", device},
                             {"operatingSystem", client_.os()}});
}

json::Value Manager::proofBody(const Pending& p,
                               std::initializer_list<std::pair<std::string_view, std::string>> more) const {
  auto body = scopeBody(client_, {{"claimProof", p.claimProof}, {"deviceCode", p.deviceCode}});
  for (const auto& [name, value] : more) body.add(std::string(name), json::Value::string(value));
  std::stable_sort(body.members().begin(), body.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return body;
}

Remote<DeviceResponse> Manager::postDevice(const platform::Context& ctx, const std::string& endpoint,
                                           const json::Value& body, std::optional<Time> deadline) {
  auto answer = client_.post(ctx, endpoint, body, deadline);
  if (!answer) return std::unexpected(answer.error());
  auto r = readDeviceResponse(*answer);
  if (!r) return std::unexpected(RemoteFailure{failure(Code::UpstreamInvalid), 0, {}});
  return std::move(*r);
}

Status Manager::clearExpired(Transaction& tx) {
  if (auto cleared = tx.Clear(); !cleared) return cleared;
  return std::unexpected(failure(Code::AuthExpired));
}

Status Manager::terminal(std::string_view status, Transaction& tx) {
  std::optional<Code> code;
  if (status == "denied") code = Code::AuthDenied;
  if (status == "expired") code = Code::AuthExpired;
  if (status == "canceled") code = Code::AuthCancelled;
  if (!code) return {};
  if (auto cleared = tx.Clear(); !cleared) return cleared;
  return std::unexpected(failure(*code));
}

bool Manager::timing(const DeviceResponse& r) const {
  const Time t = clock.now();
  return r.intervalSeconds >= 1 && r.intervalSeconds <= 60 && t < r.expiresAt &&
         r.expiresAt < t + kLongestAuthorization && r.nextPollAt != Time{} &&
         r.nextPollAt < r.expiresAt + kLatePoll;
}

Status Manager::acceptCreation(Transaction& tx, State& state, const DeviceResponse& r) {
  Pending& p = *state.pending;
  const bool valid = oneOf(r.status, {"pending", "approved", "delivered"}) &&
                     exactIdentifier(r.transactionId, 36) && exactToken(r.deviceCode, 43) && timing(r) &&
                     (p.transactionId.empty() || p.transactionId == r.transactionId) &&
                     validVerificationURI(r.verificationUri) && identifier(r.userCode) &&
                     r.userCode.size() <= 20 &&
                     validCompleteURI(r.verificationUriComplete, r.verificationUri, r.userCode);
  if (!valid) return std::unexpected(failure(Code::UpstreamInvalid));
  State next = state;
  next.pending->transactionId = r.transactionId;
  next.pending->deviceCode = r.deviceCode;
  if (auto saved = tx.Save(next); !saved) return saved;
  state = std::move(next);
  if (!progress_.write(format("请在浏览器打开 %s\n授权码：%s\n等待 Corvane 授权…\n",
                              {r.verificationUriComplete, r.userCode}))) {
    return std::unexpected(failure(Code::AuthCancelled));
  }
  return {};
}

Status Manager::poll(const platform::Context& ctx, Transaction& tx, State& state, DeviceResponse r) {
  const Time expiresAt = r.expiresAt;
  // The polling ends with the authorization's lifetime even when the command itself goes on.
  auto check = [&]() -> ::kelto::Status {
    if (ctx.cancelled()) return std::unexpected(failure(Code::AuthCancelled));
    if (clock.now() >= expiresAt) return terminal("expired", tx);
    return {};
  };
  int retries = 0;
  for (;;) {
    if (auto ok = check(); !ok) return ok;
    Time next = std::max(r.nextPollAt, clock.now() + std::chrono::seconds(r.intervalSeconds));
    next = std::min(next, expiresAt);
    const bool waited = clock.wait(ctx, next);
    if (auto ok = check(); !ok) return ok;
    if (!waited) return std::unexpected(failure(Code::AuthCancelled));
    const Pending& p = *state.pending;
    auto answer =
        postDevice(ctx, "device-authorizations/" + p.transactionId + "/poll", proofBody(p), expiresAt);
    if (auto ok = check(); !ok) return ok;
    if (!answer) {
      const RemoteFailure& f = answer.error();
      if (f.isHttp() && f.status == 429) {
        r.nextPollAt = f.retryAt;
        continue;
      }
      if (transientPollError(f) && retries < kPollRetries) {
        r.nextPollAt = clock.now() + std::chrono::seconds(5 << retries);
        if (f.isHttp() && f.retryAt > r.nextPollAt) r.nextPollAt = f.retryAt;
        ++retries;
        const std::string notice = "授权查询暂时失败，将继续等待原授权（重试 " + std::to_string(retries) +
                                   "/" + std::to_string(kPollRetries) + "）…\n";
        if (!progress_.write(notice)) return std::unexpected(failure(Code::AuthCancelled));
        continue;
      }
      return std::unexpected(remoteError(f));
    }
    DeviceResponse& n = *answer;
    if (auto final = terminal(n.status, tx); !final) return final;
    if (n.status == "delivered") {
      r = std::move(n);
      break;
    }
    if (oneOf(n.status, {"pending", "approved", "slow_down"}) && timing(n) && n.expiresAt == expiresAt) {
      // The interval never shrinks.
      n.intervalSeconds = std::max(n.intervalSeconds, r.intervalSeconds);
      r = std::move(n);
      retries = 0;
      continue;
    }
    return std::unexpected(failure(Code::UpstreamInvalid));
  }
  const std::string& appId = client_.config().appId;
  if (r.appId != appId || r.platform != client_.platform() || !exactIdentifier(r.deliveryId, 36) ||
      !validSession(r.session, r.account, appId, clock.now())) {
    return std::unexpected(failure(Code::AuthAccountMismatch));
  }
  State next = state;
  next.session = r.session;
  next.account = r.account;
  next.pending->deliveryId = r.deliveryId;
  if (auto saved = tx.Save(next); !saved) return saved;
  state = std::move(next);
  // From here on the session is stored: a failed acknowledgement never loses it.
  return ack(ctx, tx, state);
}

Status Manager::ack(const platform::Context& ctx, Transaction& tx, State& state) {
  const Pending& p = *state.pending;
  auto answer = postDevice(ctx, "device-authorizations/" + p.transactionId + "/acknowledge",
                           proofBody(p, {{"deliveryId", p.deliveryId}}));
  if (!answer) {
    if (answer.error().isHttp() && answer.error().status == 401) return clearExpired(tx);
    return std::unexpected(failure(Code::AuthAckPending));
  }
  if (auto final = terminal(answer->status, tx); !final) return final;
  if (answer->status != "consumed" || !answer->acknowledged)
    return std::unexpected(failure(Code::UpstreamInvalid));
  State next = state;
  next.pending.reset();
  if (auto saved = tx.Save(next); !saved) return saved;
  state = std::move(next);
  return {};
}

Status Manager::loginBody(const platform::Context& ctx, Transaction& tx, Identity& out) {
  auto loaded = tx.Load();
  if (!loaded) return std::unexpected(loaded.error());
  State state = std::move(*loaded);
  auto finish = [&]() -> ::kelto::Status {
    auto id = status(ctx, tx, state);
    if (!id) return std::unexpected(id.error());
    out = std::move(*id);
    return {};
  };
  Remote<DeviceResponse> opened = std::unexpected(RemoteFailure{});
  if (!state.pending) {
    if (state.session) return finish();
    auto proof = randomProof();
    auto txid = uuid();
    if (!proof || !txid) return std::unexpected(failure(Code::InternalError));
    State next;
    next.pending = Pending{*txid, *proof, "", "", ""};
    // The pending record is stored before anything is sent, so an interrupted login resumes it.
    if (auto saved = tx.Save(next); !saved) return saved;
    state = std::move(next);
    opened = postDevice(ctx, "device-authorizations", createBody(*state.pending));
    if (!opened) {
      const RemoteFailure& f = opened.error();
      if (f.isHttp() && f.status < 500 && f.status != 409 && f.status != 429) {
        if (auto cleared = tx.Clear(); !cleared) return cleared;
      }
      return std::unexpected(remoteError(f));
    }
  } else {
    const Pending& p = *state.pending;
    if (!p.deliveryId.empty() && state.session) {
      if (auto acked = ack(ctx, tx, state); !acked) return acked;
      return finish();
    }
    opened = postDevice(
        ctx, "device-authorizations/recover",
        scopeBody(client_, {{"claimProof", p.claimProof}, {"clientTransactionId", p.clientTransactionId}}));
    if (!opened && opened.error().isHttp() && opened.error().status == 401 && p.transactionId.empty()) {
      // The platform never took the creation: send it again with the same id and challenge.
      opened = postDevice(ctx, "device-authorizations", createBody(p));
    }
    if (!opened) {
      const RemoteFailure& f = opened.error();
      if (f.isHttp() && f.status == 401 && !p.transactionId.empty()) return clearExpired(tx);
      return std::unexpected(remoteError(f));
    }
    if (auto final = terminal(opened->status, tx); !final) return final;
  }
  if (auto accepted = acceptCreation(tx, state, *opened); !accepted) return accepted;
  if (auto polled = poll(ctx, tx, state, *opened); !polled) return polled;
  return finish();
}

Result<Identity> Manager::Login(const platform::Context& ctx) {
  Identity id;
  auto done = store_.WithLock(ctx, [&](Transaction& tx) { return loginBody(ctx, tx, id); });
  if (!done) return std::unexpected(done.error());
  return id;
}

Result<Identity> Manager::status(const platform::Context& ctx, Transaction& tx, State& state) {
  if (state.pending) return std::unexpected(failure(Code::AuthPending));
  if (!state.session) return std::unexpected(failure(Code::AuthRequired));
  const std::string& appId = client_.config().appId;
  if (!validSession(state.session, state.account, appId, state.session->expiresAt - 1s)) {
    return std::unexpected(failure(Code::CredentialStoreInvalid));
  }
  if (state.session->expiresAt <= clock.now() + kRefreshWindow) {
    if (state.session->refreshExpiresAt <= clock.now()) {
      auto cleared = clearExpired(tx);
      return std::unexpected(cleared.error());
    }
    auto answer = client_.post(ctx, "native/auth/refresh",
                               scopeBody(client_, {{"refreshToken", state.session->refreshToken}}));
    if (!answer) {
      if (answer.error().isHttp() && answer.error().status == 401)
        return std::unexpected(clearExpired(tx).error());
      return std::unexpected(remoteError(answer.error()));
    }
    static constexpr std::array<std::string_view, 2> kFields = {"session", "account"};
    std::optional<Session> session;
    std::optional<Account> account;
    if (!answer->isNull()) {
      auto b = json::bind(*answer, kFields, json::Mode::Lenient);
      if (!b) return std::unexpected(failure(Code::UpstreamInvalid));
      if ((*b)[0] && !(*b)[0]->isNull()) {
        session = readSession(*(*b)[0], json::Mode::Lenient);
        if (!session) return std::unexpected(failure(Code::UpstreamInvalid));
      }
      if ((*b)[1] && !(*b)[1]->isNull()) {
        account = readAccount(*(*b)[1], json::Mode::Lenient);
        if (!account) return std::unexpected(failure(Code::UpstreamInvalid));
      }
    }
    if (!validSession(session, account, appId, clock.now()) || !sameAccount(account, state.account)) {
      return std::unexpected(failure(Code::AuthAccountMismatch));
    }
    State next = state;
    next.session = std::move(session);
    if (auto saved = tx.Save(next); !saved) return std::unexpected(saved.error());
    state = std::move(next);
  }
  auto id = client_.identity(ctx, state);
  if (!id && is(id.error(), Code::AuthExpired)) return std::unexpected(clearExpired(tx).error());
  return id;
}

Result<Identity> Manager::Status(const platform::Context& ctx) {
  Identity id;
  auto done = store_.WithLock(ctx, [&](Transaction& tx) -> ::kelto::Status {
    auto state = tx.Load();
    if (!state) return std::unexpected(state.error());
    auto confirmed = status(ctx, tx, *state);
    if (!confirmed) return std::unexpected(confirmed.error());
    id = std::move(*confirmed);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return id;
}

::kelto::Status Manager::WithUser(
    const platform::Context& ctx,
    const std::function<::kelto::Status(const Identity&, const std::string& accessToken)>& fn) {
  return store_.WithLock(ctx, [&](Transaction& tx) -> ::kelto::Status {
    auto state = tx.Load();
    if (!state) return std::unexpected(state.error());
    auto id = status(ctx, tx, *state);
    if (!id) return std::unexpected(id.error());
    return fn(*id, state->session->accessToken);
  });
}

Result<LogoutResult> Manager::Logout(const platform::Context& ctx) {
  LogoutResult result;
  auto done = store_.WithLock(ctx, [&](Transaction& tx) -> ::kelto::Status {
    auto loaded = tx.Load();
    if (!loaded) {
      if (!is(loaded.error(), Code::CredentialStoreInvalid)) return std::unexpected(loaded.error());
      if (auto cleared = tx.Clear(); !cleared) return cleared;
      result.localCleared = true;
      result.remoteRevocation = "unknown";
      return std::unexpected(failure(Code::AuthRemoteRevokeUnknown));
    }
    const State& state = *loaded;
    const bool remote = state.session || state.pending;
    bool remoteFailed = false;
    if (state.session) {
      auto answer = client_.post(ctx, "native/auth/revoke",
                                 scopeBody(client_, {{"refreshToken", state.session->refreshToken}}));
      static constexpr std::array<std::string_view, 1> kRevoked = {"revoked"};
      std::optional<bool> revoked;
      if (answer) {
        auto b = json::bind(*answer, kRevoked, json::Mode::Lenient);
        if (b) revoked = json::readBool((*b)[0]);
      }
      remoteFailed = !revoked.value_or(false);
    } else if (state.pending) {
      Pending p = *state.pending;
      if (p.transactionId.empty()) {
        auto recovered = postDevice(ctx, "device-authorizations/recover",
                                    scopeBody(client_, {{"claimProof", p.claimProof},
                                                        {"clientTransactionId", p.clientTransactionId}}));
        if (!recovered) {
          remoteFailed = true;
        } else if (identifier(recovered->transactionId) && token(recovered->deviceCode)) {
          p.transactionId = recovered->transactionId;
          p.deviceCode = recovered->deviceCode;
        } else if (!oneOf(recovered->status, {"denied", "expired", "canceled", "consumed"})) {
          remoteFailed = true;
        }
      }
      if (!remoteFailed && !p.transactionId.empty()) {
        auto cancelled =
            postDevice(ctx, "device-authorizations/" + p.transactionId + "/cancel", proofBody(p));
        remoteFailed = !cancelled || !oneOf(cancelled->status, {"canceled", "expired", "denied"});
      }
    }
    if (auto cleared = tx.Clear(); !cleared) return cleared;
    result.localCleared = true;
    if (remoteFailed) {
      result.remoteRevocation = "unknown";
      return std::unexpected(failure(Code::AuthRemoteRevokeUnknown));
    }
    result.remoteRevoked = remote;
    if (remote) result.remoteRevocation = "confirmed";
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

}  // namespace kelto::auth
