// The credential vault: the signed-in state in the system credential store, split into verified pieces
// published by a manifest entry, every read and change inside one cross-process locked transaction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/state.h"
#include "config/config.h"
#include "contracts/error.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/keyring.h"
#include "platform/lookup.h"

namespace kelto::auth {

class Transaction {
 public:
  virtual ~Transaction() = default;
  // The stored state, or {version 1} when there is none. CREDENTIAL_STORE_INVALID for a damaged or
  // partial store, CREDENTIAL_STORE_UNAVAILABLE when the store cannot be read.
  virtual Result<State> Load() = 0;
  // Publishes the state as a new version; until it is written and verified in full, the previous one
  // stays current. Refuses to replace a damaged store (CREDENTIAL_STORE_INVALID).
  virtual Status Save(const State& state) = 0;
  // Removes every entry of the scope, damaged or not.
  virtual Status Clear() = 0;
};

// Saves `state` with `edit` applied and, once that is stored, makes it the caller's state; on a store
// error `state` stays as it was.
Status update(Transaction& tx, State& state, const std::function<void(State&)>& edit);

// Clears the stored state of a session the platform ended: the store's error, else AUTH_EXPIRED.
Status clearExpired(Transaction& tx);

class Store {
 public:
  virtual ~Store() = default;
  // Runs `body` while holding the scope's lock file; returns the body's error or the lock's own.
  virtual Status WithLock(const platform::Context& ctx, const std::function<Status(Transaction&)>& body) = 0;
};

class Vault final : public Store, private Transaction {
 public:
  // The vault of one scope (media API URL, Corvane URL, application id, platform). `lookup` locates the
  // user configuration directory for the lock file; `keys` null means the system's store. Nothing is
  // read or written yet. Fails with CREDENTIAL_STORE_UNAVAILABLE when there is no configuration
  // directory.
  static Result<std::unique_ptr<Vault>> New(const config::Public& cfg, std::string_view platform,
                                            const platform::Lookup& lookup,
                                            std::unique_ptr<platform::Keyring> keys);

  Status WithLock(const platform::Context& ctx, const std::function<Status(Transaction&)>& body) override;

  const std::string& service() const { return service_; }
  const std::string& lockPath() const { return lockPath_; }

 private:
  Vault(std::string service, std::string lockDir, std::string lockPath,
        std::unique_ptr<platform::Keyring> keys);
  Result<State> Load() override;
  Status Save(const State& state) override;
  Status Clear() override;

  std::string service_;
  std::string lockDir_;
  std::string lockPath_;
  std::unique_ptr<platform::Keyring> keys_;
  platform::Clock clock_ = platform::systemClock();  // times the wait for the lock
};

// The scope digest: SHA-256 hex of the JSON array [api URL, Corvane URL (both with trailing "/"
// removed), app id, platform].
std::string scopeDigest(const config::Public& cfg, std::string_view platform);

// The entry name of piece `index` of a stored version: "generation.<generation>.<index>".
std::string chunkName(std::string_view generation, int index);

}  // namespace kelto::auth
