/*
 * Runs login, the session check, user-bound work and logout, each as one body under the store's
 * lock on a state loaded inside it. Login and WithUser both go through status(), which refreshes a
 * session near its expiry, stores the result and then has the service confirm the identity.
 * Status() is WithUser with a function that just copies that identity. Logout contacts the remote
 * side first, because it needs the stored tokens, and clears the local record afterwards.
 */
#include "auth/manager.h"

#include "auth/failure.h"
#include "json/binding.h"
#include "platform/crypto.h"

namespace kelto::auth {

namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshWindow = 30s;

}  // namespace

json::Value logoutValue(const LogoutResult& r) {
  auto v = json::Value::object();
  v.add("localCleared", json::Value::boolean(r.localCleared));
  v.add("remoteRevoked", json::Value::boolean(r.remoteRevoked));
  v.add("remoteRevocation", json::Value::string(r.remoteRevocation));
  return v;
}

// The device flow keeps a reference to clock, so a clock assigned later also drives its polling.
// clock is declared ahead of device_ and is therefore constructed before that reference is used.
Manager::Manager(AuthService& client, Store& store, platform::Output& progress)
    : clock(platform::systemClock()), client_(client), store_(store), device_(client, progress, clock) {}

Result<Identity> Manager::Login(const platform::Context& ctx) {
  Identity id;
  auto done = store_.WithLock(ctx, [&](Transaction& tx) -> ::kelto::Status {
    auto loaded = tx.Load();
    if (!loaded) return std::unexpected(loaded.error());
    State state = std::move(*loaded);
    // A stored session is only confirmed; otherwise the sign-in starts, or goes on where it stopped.
    if (state.pending || !state.session) {
      // A pending record leads here even beside a stored session, since that session's delivery
      // may still be unacknowledged.
      if (auto signedIn = device_.Run(ctx, tx, state); !signedIn) return signedIn;
    }
    auto confirmed = status(ctx, tx, state);
    if (!confirmed) return std::unexpected(confirmed.error());
    id = std::move(*confirmed);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return id;
}

Result<Identity> Manager::status(const platform::Context& ctx, Transaction& tx, State& state) {
  // Tested before the session: a delivered but unacknowledged session counts as pending and is not
  // used.
  if (state.pending) return std::unexpected(failure(Code::AuthPending));
  if (!state.session) return std::unexpected(failure(Code::AuthRequired));
  const std::string& appId = client_.config().appId;
  // Judged as of one second before its own expiry, so age alone does not make the record invalid.
  // A session that ended at 08:00:00 is checked as of 07:59:59 and can still be refreshed below.
  if (!validSession(state.session, state.account, appId, state.session->expiresAt - 1s)) {
    return std::unexpected(failure(Code::CredentialStoreInvalid));
  }
  if (state.session->expiresAt <= clock.now() + kRefreshWindow) {
    // With the refresh token expired too, no request is made. The result of clearExpired is read
    // as an error without a test, so it must not return success.
    if (state.session->refreshExpiresAt <= clock.now()) {
      auto cleared = clearExpired(tx);
      return std::unexpected(cleared.error());
    }
    auto answer = client_.post(ctx, "native/auth/refresh",
                               scopeBody(client_, {{"refreshToken", state.session->refreshToken.view()}}));
    if (!answer) {
      // A 401 alone drops the stored session; after other failures it stays, and a later call can
      // try again.
      if (answer.error().isHttp() && answer.error().status == 401)
        return std::unexpected(clearExpired(tx).error());
      return std::unexpected(remoteError(answer.error()));
    }
    std::optional<Session> session;
    std::optional<Account> account;
    if (!answer->isNull()) {
      json::Fields f(*answer, json::Mode::Lenient);
      session =
          f.optional("session", [](const json::Value& v) { return readSession(v, json::Mode::Lenient); });
      account =
          f.optional("account", [](const json::Value& v) { return readAccount(v, json::Mode::Lenient); });
      if (!f.ok()) return std::unexpected(failure(Code::UpstreamInvalid));
    }
    // The new session must belong to the stored account. On a mismatch nothing is saved and the
    // old session remains.
    if (!validSession(session, account, appId, clock.now()) || !sameAccount(account, state.account)) {
      return std::unexpected(failure(Code::AuthAccountMismatch));
    }
    // Saved before the identity check, so a temporary failure there does not lose the new tokens.
    if (auto saved = update(tx, state, [&](State& s) { s.session = std::move(session); }); !saved) {
      return std::unexpected(saved.error());
    }
  }
  auto id = client_.identity(ctx, state);
  if (!id && is(id.error(), Code::AuthExpired)) return std::unexpected(clearExpired(tx).error());
  return id;
}

Result<Identity> Manager::Status(const platform::Context& ctx) {
  Identity id;
  auto done = WithUser(ctx, [&](const Identity& confirmed, const std::string&) -> ::kelto::Status {
    id = confirmed;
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
    // Must run before the token is copied, because it may replace the session in the loaded state.
    auto id = status(ctx, tx, *state);
    if (!id) return std::unexpected(id.error());
    // The callers' interface takes the token as text: a copy that is wiped once they are done.
    std::string token(state->session->accessToken.view());
    auto done = fn(*id, token);
    platform::wipe(token);
    return done;
  });
}

Result<LogoutResult> Manager::Logout(const platform::Context& ctx) {
  LogoutResult result;
  auto done = store_.WithLock(ctx, [&](Transaction& tx) -> ::kelto::Status {
    auto loaded = tx.Load();
    if (!loaded) {
      // An incomplete record can be cleared but not revoked. Other load errors, such as a locked
      // store, leave it in place.
      if (!is(loaded.error(), Code::CredentialStoreInvalid)) return std::unexpected(loaded.error());
      if (auto cleared = tx.Clear(); !cleared) return cleared;
      result.localCleared = true;
      result.remoteRevocation = "unknown";
      return std::unexpected(failure(Code::AuthRemoteRevokeUnknown));
    }
    const State& state = *loaded;
    const bool remote = state.session || state.pending;
    bool remoteFailed = false;
    // When both are present, the session is revoked and the pending record just goes with the
    // local clear.
    if (state.session) {
      auto answer = client_.post(ctx, "native/auth/revoke",
                                 scopeBody(client_, {{"refreshToken", state.session->refreshToken.view()}}));
      bool revoked = false;
      if (answer) {
        json::Fields f(*answer, json::Mode::Lenient);
        revoked = f.flag("revoked") && f.ok();
      }
      remoteFailed = !revoked;
    } else if (state.pending) {
      remoteFailed = !device_.Cancel(ctx, *state.pending);
    }
    // Reached whether or not the remote step succeeded, so a network failure cannot keep the user
    // signed in locally.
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
