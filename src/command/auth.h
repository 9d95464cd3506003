// The auth commands (login, status, logout) and the session wiring every signed-in command shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/manager.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/keyring.h"

namespace kelto::command {

// Where the credential store comes from; tests hand in their own.
using KeyringSource = std::function<std::unique_ptr<platform::Keyring>()>;

// The signed-in objects of one command: the auth service client, the credential vault and the session
// manager that every API client receives as its UserSession. They live until the command returns.
class SignedIn {
 public:
  // Nothing is read or sent yet; fails only when the vault cannot be opened
  // (CREDENTIAL_STORE_UNAVAILABLE). `progress` receives the manager's notices.
  static Result<std::unique_ptr<SignedIn>> Open(const config::Public& cfg, const platform::Lookup& lookup,
                                                platform::Output& progress,
                                                const KeyringSource& keys = platform::systemKeyring);

  auth::Manager& manager() { return *manager_; }

  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;

 private:
  SignedIn(const config::Public& cfg, const platform::Lookup& lookup);

  auth::Client client_;
  std::unique_ptr<auth::Vault> vault_;
  std::optional<auth::Manager> manager_;
};

// Builds the client, vault and session manager for one command and runs it.
int authWiring(const platform::Context& ctx, std::string_view subcommand, const config::Public& cfg,
               const platform::Lookup& lookup, platform::Output& out, platform::Output& err, bool json);

int runAuth(const platform::Context& ctx, std::string_view subcommand, auth::Manager& manager,
            platform::Output& out, platform::Output& err, bool json);

}  // namespace kelto::command
