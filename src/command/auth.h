// The session wiring every signed-in command shares. The auth group itself (login, status, logout) is
// declared in auth.cc.
#pragma once

#include <memory>
#include <optional>

#include "auth/manager.h"
#include "command/invocation.h"
#include "config/config.h"
#include "platform/lookup.h"

namespace kelto::command {

// The signed-in objects of one command: the auth service client, the credential vault and the session
// manager that every API client receives as its UserSession. They live until the command returns.
class SignedIn {
 public:
  // Nothing is read or sent yet; fails only when the vault cannot be opened
  // (CREDENTIAL_STORE_UNAVAILABLE). The manager's notices go to the invocation's standard error.
  static Result<std::unique_ptr<SignedIn>> Open(const Invocation& inv);

  auth::Manager& manager() { return *manager_; }
  // The HTTP client of the session's identity checks, for clients that share its event loop.
  const platform::HttpClient& http() const { return client_.http(); }

  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;

 private:
  SignedIn(const config::Public& cfg, const platform::Lookup& lookup);

  auth::Client client_;
  std::unique_ptr<auth::Vault> vault_;
  std::optional<auth::Manager> manager_;
};

// Runs `operate` with a `Client` of the media API, made from the configuration and the session manager
// of a newly opened SignedIn; the failure to open it is printed. Returns the exit status.
template <class Client, class Operate>
int withSignedIn(const Invocation& inv, Operate operate) {
  auto session = SignedIn::Open(inv);
  if (!session) return inv.print.fail(session.error());
  Client client(inv.cfg, (*session)->manager(), inv.lookup);
  return operate(client);
}

}  // namespace kelto::command
