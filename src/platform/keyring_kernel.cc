// The credential store of a Linux machine without a Secret Service: the kernel's key retention service,
// reached through libkeyutils. Built as a module of its own (kelto-keyring-kernel.so) that the program
// loads only when no Secret Service can be reached. The keys live in kernel memory, never on disk.
//
// Layout: one keyring per service (its description is the service name) in the user's persistent
// keyring, which outlives the login session until the kernel's persistent-keyring expiry (refreshed at
// every use), or in the user keyring where the kernel keeps no persistent keyrings. Each entry is a
// "user" key in it named by the entry name. The possessor and the user may use them; group and others
// nothing.
//
// The kernel's key quota is small for users other than root (by default 200 keys and 20,000 bytes, each
// key counting its description and payload): a write that would exceed it fails whole (the previous
// payload of a replaced key stays), and the failure names the quota's figures.
#include <keyutils.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "platform/keyring.h"
#include "platform/keyring_module.h"

namespace kelto::platform {

namespace {

// Entry limits shared with the other platforms' stores.
constexpr std::size_t kMaxText = 2560;
constexpr std::size_t kMaxService = 511;

constexpr key_perm_t kPermissions =
    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH | KEY_USR_LINK;

// A key description is a C string.
bool descriptionText(std::string_view s) {
  return !s.empty() && s.find('\0') == std::string_view::npos;
}

// The quota line of the effective user in /proc/key-users ("uid: usage keys/instantiated
// keys/maxkeys bytes/maxbytes"), as the debug line shows it; "" when it cannot be read.
std::string quotaFigures() {
  std::ifstream in("/proc/key-users");
  const std::string uid = std::to_string(::geteuid()) + ":";
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, usage, keys, quotaKeys, quotaBytes;
    if (!(fields >> id >> usage >> keys >> quotaKeys >> quotaBytes) || id != uid) continue;
    return quotaKeys + " keys, " + quotaBytes + " bytes";
  }
  return {};
}

// Why a key system call failed, for the debug lines.
std::string refusal(const char* call, int err) {
  std::string why = std::string(call) + " failed: " + std::strerror(err);
  switch (err) {
    case EDQUOT: {
      why += "; the kernel's key quota of user " + std::to_string(::geteuid()) + " is used up";
      const std::string figures = quotaFigures();
      if (!figures.empty()) why += " (" + figures + " in use of the quota)";
      why += "; raise kernel.keys.maxkeys and kernel.keys.maxbytes, or configure a credential helper";
      break;
    }
    case EPERM:
    case EACCES:
    case ENOSYS:
      why +=
          "; the key system calls are refused here (a container's seccomp profile forbids add_key and "
          "keyctl): allow them, or configure a credential helper";
      break;
    default:
      break;
  }
  return why;
}

class KernelKeyring final : public ModuleKeyring {
 public:
  Reach open(std::string& detail) override {
    errno = 0;
    // Linked into the process keyring, so this process possesses it; the link ends with the process.
    const long persistent = ::keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_PROCESS_KEYRING);
    const std::string user = std::to_string(::geteuid());
    if (persistent >= 0) {
      target_ = static_cast<key_serial_t>(persistent);
      detail = "kernel keyring (the persistent keyring of user " + user + ")";
      return Reach::Ready;
    }
    if (errno != EOPNOTSUPP) {
      detail = refusal("keyctl(KEYCTL_GET_PERSISTENT)", errno);
      return Reach::Unavailable;
    }
    const long keyring = ::keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1);
    if (keyring < 0) {
      detail = refusal("keyctl(KEYCTL_GET_KEYRING_ID)", errno);
      return Reach::Unavailable;
    }
    target_ = static_cast<key_serial_t>(keyring);
    detail =
        "kernel keyring (the user keyring of user " + user + "; this kernel keeps no persistent keyrings)";
    return Reach::Ready;
  }

  std::string lastFailure() const override { return lastFailure_; }

  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    if (!descriptionText(service) || !descriptionText(name)) return std::unexpected(KeyringFailure::NotFound);
    auto ring = serviceRing(service);
    if (!ring) return std::unexpected(ring.error());
    auto key = entry(*ring, name);
    if (!key) return std::unexpected(key.error());
    // Read into room of the store's own limit; a key someone made larger is read at its size.
    std::string text(kMaxText, '\0');
    for (;;) {
      const long n = ::keyctl_read(*key, text.data(), text.size());
      if (n < 0) return fail("keyctl(KEYCTL_READ)", errno);
      if (static_cast<std::size_t>(n) <= text.size()) {
        text.resize(static_cast<std::size_t>(n));
        return text;
      }
      text.assign(static_cast<std::size_t>(n), '\0');
    }
  }

  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    if (text.size() > kMaxText || service.size() > kMaxService || !descriptionText(service) ||
        !descriptionText(name)) {
      lastFailure_ = "the entry is larger than the store takes";
      return std::unexpected(KeyringFailure::Unavailable);
    }
    auto ring = serviceRing(service);
    if (!ring && ring.error() != KeyringFailure::NotFound) return std::unexpected(ring.error());
    if (!ring) {
      const std::string description(service);
      const key_serial_t made = ::add_key("keyring", description.c_str(), nullptr, 0, target_);
      if (made < 0) return fail("add_key(keyring)", errno);
      if (::keyctl_setperm(made, kPermissions) < 0) {
        const int err = errno;
        (void)::keyctl_invalidate(made);
        return fail("keyctl(KEYCTL_SETPERM)", err);
      }
      ring = made;
    }
    // Creates the key, or replaces the payload of the one of that name as a whole: a write the quota
    // refuses leaves the previous payload.
    const std::string description(name);
    const key_serial_t key = ::add_key("user", description.c_str(), text.data(), text.size(), *ring);
    if (key < 0) return fail("add_key(user)", errno);
    if (::keyctl_setperm(key, kPermissions) < 0) return fail("keyctl(KEYCTL_SETPERM)", errno);
    return {};
  }

  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    if (!descriptionText(service) || !descriptionText(name)) return std::unexpected(KeyringFailure::NotFound);
    auto ring = serviceRing(service);
    if (!ring) return std::unexpected(ring.error());
    auto key = entry(*ring, name);
    if (!key) return std::unexpected(key.error());
    // An invalidated key is found by no search from now on; the kernel frees it (and its quota) soon after.
    if (::keyctl_invalidate(*key) < 0) return fail("keyctl(KEYCTL_INVALIDATE)", errno);
    return {};
  }

  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    if (!descriptionText(service)) return std::unexpected(KeyringFailure::NotFound);
    auto ring = serviceRing(service);
    if (!ring) {
      if (ring.error() == KeyringFailure::NotFound) return {};
      return std::unexpected(ring.error());
    }
    void* listed = nullptr;
    const long bytes = ::keyctl_read_alloc(*ring, &listed);
    if (bytes < 0) return fail("keyctl(KEYCTL_READ)", errno);
    const auto* keys = static_cast<const key_serial_t*>(listed);
    const std::size_t count = static_cast<std::size_t>(bytes) / sizeof(key_serial_t);
    for (std::size_t i = 0; i < count; ++i) {
      if (::keyctl_invalidate(keys[i]) < 0 && errno != ENOKEY) {
        const int err = errno;
        std::free(listed);
        return fail("keyctl(KEYCTL_INVALIDATE)", err);
      }
    }
    std::free(listed);
    if (::keyctl_invalidate(*ring) < 0 && errno != ENOKEY) return fail("keyctl(KEYCTL_INVALIDATE)", errno);
    return {};
  }

 private:
  std::unexpected<KeyringFailure> fail(const char* call, int err) {
    lastFailure_ = refusal(call, err);
    return std::unexpected(KeyringFailure::Unavailable);
  }

  // A search that found nothing is NotFound; one the kernel refused is Unavailable.
  std::expected<key_serial_t, KeyringFailure> search(key_serial_t in, const char* type,
                                                     std::string_view name) {
    const std::string description(name);
    const long id = ::keyctl_search(in, type, description.c_str(), 0);
    if (id >= 0) return static_cast<key_serial_t>(id);
    if (errno == ENOKEY || errno == EKEYEXPIRED || errno == EKEYREVOKED) {
      return std::unexpected(KeyringFailure::NotFound);
    }
    return fail("keyctl(KEYCTL_SEARCH)", errno);
  }

  std::expected<key_serial_t, KeyringFailure> serviceRing(std::string_view service) {
    return search(target_, "keyring", service);
  }
  std::expected<key_serial_t, KeyringFailure> entry(key_serial_t ring, std::string_view name) {
    return search(ring, "user", name);
  }

  key_serial_t target_ = 0;
  std::string lastFailure_;
};

}  // namespace

}  // namespace kelto::platform

// The module's one entry point: a new store, owned by the caller (see keyring_module.h). The kernel
// answers at once, so the store has no use for the run's cancellation.
extern "C" kelto::platform::ModuleKeyring* kelto_new_keyring(int) {
  return new (std::nothrow) kelto::platform::KernelKeyring();
}
