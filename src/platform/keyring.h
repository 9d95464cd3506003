// The operating system's credential store: entries addressed by (service, entry name), with a distinct
// not-found outcome.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::platform {

enum class KeyringFailure {
  NotFound,     // no such entry
  Unavailable,  // no store reachable, locked, it refused the operation, or it did not answer in time
  Cancelled,    // the run was cancelled and the store did not finish promptly
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                                  std::string_view text) = 0;
  virtual std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) = 0;
  // Deletes every entry of the service; stops at the first failure. An empty service is NotFound.
  virtual std::expected<void, KeyringFailure> DeleteAll(std::string_view service) = 0;
};

// The system's store. On Linux the first operation chooses it: the Secret Service of the session bus;
// when no Secret Service can be reached (no session bus, or none on it), the kernel's key retention
// service (the user's persistent keyring, else the user keyring); else none, and every operation is
// Unavailable. A Secret Service that is there but locked or silent is unavailable, not passed over. The
// choice and every store failure are told in a KELTO_DEBUG line. Each operation has a time limit of its
// own (a few seconds; reaching it is Unavailable) and watches the run's cancellation (Context): once
// the run is cancelled, a store that answers still completes what it is doing, and one that does not
// ends the operation as Cancelled within 100 ms.
std::unique_ptr<Keyring> systemKeyring();

// Writes "kelto debug: credential store" and `line` (cut to printable ASCII) to standard error when
// KELTO_DEBUG is set (and not "0"). `line` never holds a secret.
void credentialStoreDebug(std::string_view line);

}  // namespace kelto::platform
