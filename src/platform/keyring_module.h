// The entry point of the credential-store modules, loaded with dlopen on first use: the Secret Service
// (kelto-keyring-secret.so) and the kernel's key retention service (kelto-keyring-kernel.so).
#pragma once

#include <memory>
#include <string>

#include "platform/keyring.h"

namespace kelto::platform {

// Whether a module's store can serve this process.
enum class Reach {
  Ready,        // it answered: use it
  Absent,       // there is no such store here (no session bus, or no Secret Service on it): try the next
  Unavailable,  // it is there but refused, or did not answer in time: the store is unavailable
  Cancelled,    // the run was cancelled first
};

// A module's store. Its operations are those of Keyring; `open` comes first.
class ModuleKeyring : public Keyring {
 public:
  // Reaches the store. `detail` says which store was reached or why none was, for the debug lines: never
  // a secret.
  virtual Reach open(std::string& detail) = 0;
  // Why the last operation that failed with Unavailable failed ("" when it did not say), for the debug
  // lines.
  virtual std::string lastFailure() const = 0;
};

}  // namespace kelto::platform

extern "C" {
// A new store owned by the caller; nullptr when it cannot be made. `cancelFd` becomes readable when the
// run is cancelled (Context::wakeFd), -1 when there is none; it must stay open while the store lives.
kelto::platform::ModuleKeyring* kelto_new_keyring(int cancelFd);
using KeltoNewKeyring = kelto::platform::ModuleKeyring* (*)(int cancelFd);
}

namespace kelto::platform {

inline constexpr const char* kSecretModule = "kelto-keyring-secret.so";
inline constexpr const char* kKernelModule = "kelto-keyring-kernel.so";

// A store made by the module file at `path`, which stays loaded for the life of the process; nullptr
// when the module is missing, cannot be loaded, or is refused: a symbolic link, or a file or directory
// that belongs to neither root nor the user or that group or others may write to. `why`, when given,
// receives the reason and the path. The store watches the run's cancellation as systemKeyring()'s
// does. systemKeyring() finds the modules itself; tests name the ones the build made.
std::unique_ptr<ModuleKeyring> loadKeyring(const std::string& path, std::string* why = nullptr);

}  // namespace kelto::platform
