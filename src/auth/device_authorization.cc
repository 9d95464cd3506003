/*
 * Signs a user in through a device authorization: it opens or resumes one, shows the page and user
 * code, polls until the session is delivered, stores it and acknowledges it. Run drives these
 * steps, and the pending record in State carries the progress between runs. Each step is stored
 * before the one that depends on it: the proof before creation, the transaction id before the page
 * is shown, the session before its acknowledgement. An interrupted login can therefore continue
 * where it stopped. Cancel works on a copy of the pending record and leaves the stored state
 * alone.
 */
#include "auth/device_authorization.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "auth/failure.h"
#include "contracts/one_of.h"
#include "json/binding.h"
#include "platform/ascii.h"

namespace kelto::auth {

namespace {

using namespace std::chrono_literals;
using contracts::oneOf;

constexpr auto kLongestAuthorization = 15min;
// How far past the expiry a server's next poll time may lie and still be accepted; poll() cuts the
// wait off at the expiry anyway.
constexpr auto kLatePoll = 60s;
// Counts transient failures in a row; a valid waiting answer sets the count back to zero.
constexpr int kPollRetries = 3;

bool exactIdentifier(std::string_view s, std::size_t size) {
  return s.size() == size && identifier(s);
}
bool exactToken(std::string_view s, std::size_t size) {
  return s.size() == size && token(s);
}

// Of the failures without an HTTP status only ServiceUnavailable is worth another poll. An answer
// that post() could not read has status 0 and UpstreamInvalid, so it ends the polling.
bool transientPollError(const RemoteFailure& f) {
  if (f.isHttp()) return f.status == 500 || f.status == 502 || f.status == 503 || f.status == 504;
  return is(f.error, Code::ServiceUnavailable);
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The character after the percent sign is skipped unread, and once the arguments run out the
    // pattern is copied as it stands. Arguments are not scanned, so a "%20" inside an address
    // comes out unchanged.
    if (pattern[i] == '%' && i + 1 < pattern.size() && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The verification page of an opening answer: https, a host, no credentials, query or fragment.
bool validVerificationURI(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && platform::lowerAscii(u->scheme()) == "https" && configURL(text) && u->encoded_query().empty();
}

// The complete verification address is the same page with the user code as its only parameter.
bool validCompleteURI(std::string_view complete, std::string_view page, std::string_view userCode) {
  auto c = boost::urls::parse_uri(complete);
  auto p = boost::urls::parse_uri(page);
  if (!c || !p) return false;
  // Host and port are compared as written, so "h:443" and "h" differ even under https. Comparing
  // the escaped path as well tells "/a%2Fb" from "/a/b", which are equal once decoded.
  if (platform::lowerAscii(c->scheme()) != platform::lowerAscii(p->scheme()) ||
      c->encoded_host_and_port() != p->encoded_host_and_port() || c->path() != p->path() ||
      c->encoded_path() != p->encoded_path()) {
    return false;
  }
  if (c->has_userinfo() || !c->encoded_fragment().empty()) return false;
  std::size_t count = 0;
  bool match = false;
  for (auto param : c->params()) {
    ++count;
    // Each parameter overwrites the result, which is sound because exactly one is allowed:
    // "?code=AB12" passes for user code AB12, while "?code=AB12&x=1" counts two and fails.
    match = param.key == "code" && param.value == userCode;
  }
  return count == 1 && match;
}

}  // namespace

std::optional<DeviceResponse> readDeviceResponse(const json::Value& v) {
  // A null answer is not an error here; it yields a default response, which the callers then judge
  // by its status.
  if (v.isNull()) return DeviceResponse{};
  json::Fields f(v, json::Mode::Lenient);
  return f.result(DeviceResponse{
      .status = f.text("status"),
      .appId = f.text("appId"),
      .platform = f.text("platform"),
      .transactionId = f.text("transactionId"),
      .deviceCode = f.text("deviceCode"),
      .userCode = f.text("userCode"),
      .verificationUri = f.text("verificationUri"),
      .verificationUriComplete = f.text("verificationUriComplete"),
      .expiresAt = f.read("expiresAt", readTime),
      .intervalSeconds = f.integer("intervalSeconds"),
      .nextPollAt = f.read("nextPollAt", readTime),
      .deliveryId = f.text("deliveryId"),
      .session =
          f.optional("session", [](const json::Value& s) { return readSession(s, json::Mode::Lenient); }),
      .account =
          f.optional("account", [](const json::Value& a) { return readAccount(a, json::Mode::Lenient); }),
      .acknowledged = f.flag("acknowledged"),
  });
}

bool configURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && u->has_authority() && !u->encoded_host().empty() && !u->has_userinfo() &&
         u->encoded_fragment().empty();
}

DeviceAuthorization::DeviceAuthorization(AuthService& client, platform::Output& progress,
                                         const platform::Clock& clock)
    : client_(client), progress_(progress), clock_(clock) {}

Status DeviceAuthorization::Run(const platform::Context& ctx, Transaction& tx, State& state) {
  if (state.pending && !state.pending->deliveryId.empty() && state.session) {
    // The session was delivered and stored; only its acknowledgement is missing.
    return acknowledge(ctx, tx, state);
  }
  // A pending record means that an earlier run got at least as far as storing its proof, so that
  // authorization is continued rather than a second one opened.
  auto opened = state.pending ? resume(ctx, tx, state) : open(ctx, tx, state);
  if (!opened) return std::unexpected(opened.error());
  if (auto accepted = accept(tx, state, *opened); !accepted) return accepted;
  return poll(ctx, tx, state, std::move(*opened));
}

bool DeviceAuthorization::Cancel(const platform::Context& ctx, Pending p) {
  // The id is blank when the login stopped before accept() stored it. The platform may still know
  // the authorization, so it is asked for by proof and client transaction id.
  if (p.transactionId.empty()) {
    auto recovered = post(ctx, "device-authorizations/recover", recoverBody(p));
    if (!recovered) return false;
    if (identifier(recovered->transactionId) && token(recovered->deviceCode.view())) {
      p.transactionId = recovered->transactionId;
      // An authorization that has already ended needs no cancelling: the id stays blank and the
      // test below returns true. Any other answer leaves the outcome unknown, hence false.
      p.deviceCode = recovered->deviceCode;
    } else if (!oneOf(recovered->status, {"denied", "expired", "canceled", "consumed"})) {
      return false;
    }
  }
  if (p.transactionId.empty()) return true;  // it ended at the platform already
  auto cancelled = post(ctx, "device-authorizations/" + p.transactionId + "/cancel", proofBody(p));
  return cancelled && oneOf(cancelled->status, {"canceled", "expired", "denied"});
}

Result<DeviceResponse> DeviceAuthorization::open(const platform::Context& ctx, Transaction& tx,
                                                 State& state) {
  auto proof = randomProof();
  auto txid = uuid();
  if (!proof || !txid) return std::unexpected(failure(Code::InternalError));
  // The pending record is stored before anything is sent, so an interrupted login resumes it.
  auto saved = update(tx, state, [&](State& s) {
    // Replaces the whole state, including a session from an earlier login. The blank members are
    // filled in later: transaction id and device code by accept(), delivery id by poll().
    s = State{};
    s.pending = Pending{*txid, std::move(*proof), "", "", ""};
  });
  if (!saved) return std::unexpected(saved.error());
  auto opened = post(ctx, "device-authorizations", createBody(*state.pending));
  if (!opened) {
    const RemoteFailure& f = opened.error();
    // A plain refusal such as 400 or 403 drops the record, so the next run starts afresh. After
    // 409, 429, a 5xx or a failure without a status the platform may hold the creation, so the
    // record stays and the next run resumes it.
    if (f.isHttp() && f.status < 500 && f.status != 409 && f.status != 429) {
      if (auto cleared = tx.Clear(); !cleared) return std::unexpected(cleared.error());
    }
    return std::unexpected(remoteError(f));
  }
  return std::move(*opened);
}

Result<DeviceResponse> DeviceAuthorization::resume(const platform::Context& ctx, Transaction& tx,
                                                   State& state) {
  const Pending& p = *state.pending;
  auto opened = post(ctx, "device-authorizations/recover", recoverBody(p));
  if (!opened && opened.error().isHttp() && opened.error().status == 401 && p.transactionId.empty()) {
    // The platform never took the creation: send it again with the same id and challenge.
    opened = post(ctx, "device-authorizations", createBody(p));
  }
  if (!opened) {
    const RemoteFailure& f = opened.error();
    // With a known transaction id, 401 means that the authorization is gone, so the record is
    // cleared. Without one the creation has just been repeated, and its failure leaves the record
    // for another run.
    if (f.isHttp() && f.status == 401 && !p.transactionId.empty())
      return std::unexpected(clearExpired(tx).error());
    return std::unexpected(remoteError(f));
  }
  // A recovered authorization may have been denied, cancelled or expired in the meantime; this
  // ends the login before accept() would call the answer invalid.
  if (auto final = terminal(opened->status, tx); !final) return std::unexpected(final.error());
  return std::move(*opened);
}

json::Value DeviceAuthorization::createBody(const Pending& p) const {
  // A named string, since the list passed to scopeBody holds views that must stay valid during the
  // call.
  const std::string device = "kelto-cli (" + client_.os() + ")";
  // Creation sends only the challenge derived from the proof. The proof itself follows in the
  // recover, poll, cancel and acknowledge requests, where it ties the caller to this creation.
  return scopeBody(client_, {{"claimChallenge", challenge(p.claimProof.view())},
                             {"clientTransactionId", p.clientTransactionId},
                             {"deviceName", device},
                             {"operatingSystem", client_.os()}});
}

json::Value DeviceAuthorization::recoverBody(const Pending& p) const {
  // Carries no device code, because recovery must also work when the answer to the creation never
  // arrived.
  return scopeBody(client_,
                   {{"claimProof", p.claimProof.view()}, {"clientTransactionId", p.clientTransactionId}});
}

json::Value DeviceAuthorization::proofBody(
    const Pending& p, std::initializer_list<std::pair<std::string_view, std::string_view>> more) const {
  auto body = scopeBody(client_, {{"claimProof", p.claimProof.view()}, {"deviceCode", p.deviceCode.view()}});
  for (const auto& [name, value] : more) body.add(std::string(name), json::Value::string(std::string(value)));
  // scopeBody sorted its own members, but the extra ones were appended after them. With a delivery
  // id the order becomes appId, claimProof, deliveryId, deviceCode, platform.
  std::stable_sort(body.members().begin(), body.members().end(),
                   [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return body;
}

Remote<DeviceResponse> DeviceAuthorization::post(const platform::Context& ctx, const std::string& endpoint,
                                                 const json::Value& body, std::optional<Time> deadline) {
  auto answer = client_.post(ctx, endpoint, body, deadline);
  if (!answer) return std::unexpected(answer.error());
  auto r = readDeviceResponse(*answer);
  // Status 0 marks this as an Error record, so remoteError passes it on unchanged.
  if (!r) return std::unexpected(RemoteFailure{failure(Code::UpstreamInvalid), 0, {}});
  return std::move(*r);
}

// Success means that the status is not a final refusal, not that it is valid; callers still check
// it. The stored record is cleared before the refusal is reported, and a failure to clear takes
// its place.
Status DeviceAuthorization::terminal(std::string_view status, Transaction& tx) {
  std::optional<Code> code;
  if (status == "denied") code = Code::AuthDenied;
  if (status == "expired") code = Code::AuthExpired;
  if (status == "canceled") code = Code::AuthCancelled;
  if (!code) return {};
  if (auto cleared = tx.Clear(); !cleared) return cleared;
  return std::unexpected(failure(*code));
}

bool DeviceAuthorization::timing(const DeviceResponse& r) const {
  const Time t = clock_.now();
  // Worked example at 12:00:00: an expiry of 12:10:00 passes and one of 12:15:00 fails, as the
  // bound is exclusive. With the former, a next poll at 12:10:59 passes and one at 12:11:00 fails.
  // A next poll in the past is allowed.
  return r.intervalSeconds >= 1 && r.intervalSeconds <= 60 && t < r.expiresAt &&
         r.expiresAt < t + kLongestAuthorization && r.nextPollAt != Time{} &&
         r.nextPollAt < r.expiresAt + kLatePoll;
}

Status DeviceAuthorization::accept(Transaction& tx, State& state, const DeviceResponse& r) {
  Pending& p = *state.pending;
  // A resumed authorization must keep the transaction id stored earlier. "delivered" is accepted
  // too, since the session is then fetched by the first poll.
  const bool valid = oneOf(r.status, {"pending", "approved", "delivered"}) &&
                     exactIdentifier(r.transactionId, 36) && exactToken(r.deviceCode.view(), 43) &&
                     timing(r) && (p.transactionId.empty() || p.transactionId == r.transactionId) &&
                     validVerificationURI(r.verificationUri) && identifier(r.userCode) &&
                     r.userCode.size() <= 20 &&
                     validCompleteURI(r.verificationUriComplete, r.verificationUri, r.userCode);
  if (!valid) return std::unexpected(failure(Code::UpstreamInvalid));
  // Stored before the page is shown, so that a login interrupted while the user is in the browser
  // can be resumed or cancelled by its id.
  auto saved = update(tx, state, [&](State& s) {
    s.pending->transactionId = r.transactionId;
    s.pending->deviceCode = r.deviceCode;
  });
  if (!saved) return saved;
  // If the address and code cannot be shown, nobody can approve the login, so waiting would be
  // pointless. The pending record stays stored.
  if (!progress_.write(format("请在浏览器打开 %s\n授权码：%s\n等待 Corvane 授权…\n",
                              {r.verificationUriComplete, r.userCode}))) {
    return std::unexpected(failure(Code::AuthCancelled));
  }
  return {};
}

Status DeviceAuthorization::poll(const platform::Context& ctx, Transaction& tx, State& state,
                                 DeviceResponse r) {
  // Fixed from the opening answer; a later answer that names another expiry is refused below.
  const Time expiresAt = r.expiresAt;
  // The polling ends with the authorization's lifetime even when the command itself goes on.
  auto check = [&]() -> ::kelto::Status {
    // Cancelling leaves the pending record for a later run, whereas expiry goes through
    // terminal(), which clears it.
    if (ctx.cancelled()) return std::unexpected(failure(Code::AuthCancelled));
    if (clock_.now() >= expiresAt) return terminal("expired", tx);
    return {};
  };
  int retries = 0;
  for (;;) {
    if (auto ok = check(); !ok) return ok;
    // Takes the later of the two times: with an interval of 5 s at 12:00:00, a next poll at
    // 12:00:03 becomes 12:00:05. The interval therefore also applies when a 429 gave no retry
    // time.
    Time next = std::max(r.nextPollAt, clock_.now() + std::chrono::seconds(r.intervalSeconds));
    // Never sleep past the expiry; the check after the wait then ends the login.
    next = std::min(next, expiresAt);
    const bool waited = clock_.wait(ctx, next);
    if (auto ok = check(); !ok) return ok;
    if (!waited) return std::unexpected(failure(Code::AuthCancelled));
    const Pending& p = *state.pending;
    auto answer = post(ctx, "device-authorizations/" + p.transactionId + "/poll", proofBody(p), expiresAt);
    // Runs before the answer is looked at, so one that comes in after the expiry or a cancellation
    // is dropped whatever it says.
    if (auto ok = check(); !ok) return ok;
    if (!answer) {
      const RemoteFailure& f = answer.error();
      // Being throttled does not use up a retry; only the expiry limits how often this repeats.
      if (f.isHttp() && f.status == 429) {
        r.nextPollAt = f.retryAt;
        continue;
      }
      if (transientPollError(f) && retries < kPollRetries) {
        // The delays are 5, 10 and 20 s for retries 0, 1 and 2; a fourth failure in a row ends the
        // polling. A later retry time from the server wins over the delay.
        r.nextPollAt = clock_.now() + std::chrono::seconds(5 << retries);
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
    // Leaves the loop before the timing test, as no further poll follows a delivery.
    if (n.status == "delivered") {
      r = std::move(n);
      break;
    }
    // "slow_down" needs no case of its own: the answer's interval and next poll time set the pace
    // of the next round.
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
  // The delivery must be for this application and platform and hold a valid session before
  // anything is stored; otherwise the state stays as it was.
  if (r.appId != appId || r.platform != client_.platform() || !exactIdentifier(r.deliveryId, 36) ||
      !validSession(r.session, r.account, appId, clock_.now())) {
    return std::unexpected(failure(Code::AuthAccountMismatch));
  }
  // Session, account and delivery id go into one update, because Run needs both the session and
  // the delivery id to recognize a login that lacks only its acknowledgement.
  auto saved = update(tx, state, [&](State& s) {
    s.session = r.session;
    s.account = r.account;
    s.pending->deliveryId = r.deliveryId;
  });
  if (!saved) return saved;
  // From here on the session is stored: a failed acknowledgement never loses it.
  return acknowledge(ctx, tx, state);
}

Status DeviceAuthorization::acknowledge(const platform::Context& ctx, Transaction& tx, State& state) {
  const Pending& p = *state.pending;
  auto answer = post(ctx, "device-authorizations/" + p.transactionId + "/acknowledge",
                     proofBody(p, {{"deliveryId", p.deliveryId}}));
  if (!answer) {
    if (answer.error().isHttp() && answer.error().status == 401) return clearExpired(tx);
    // The session and the delivery id remain stored, so the next Run goes straight to the
    // acknowledgement without involving the user again.
    return std::unexpected(failure(Code::AuthAckPending));
  }
  if (auto final = terminal(answer->status, tx); !final) return final;
  if (answer->status != "consumed" || !answer->acknowledged)
    return std::unexpected(failure(Code::UpstreamInvalid));
  // Removing the pending record completes the login while session and account stay. Done any
  // earlier, it would lose the ids needed to repeat the acknowledgement.
  return update(tx, state, [](State& s) { s.pending.reset(); });
}

}  // namespace kelto::auth
