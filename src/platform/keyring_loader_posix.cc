// The system's credential store on Linux: the Secret Service of the session bus, else the kernel's key
// retention service when no Secret Service can be reached (no session bus, or none on it), else none.
// Each store is a module loaded on first use, from beside the program or from the install directory,
// and only when nobody but root or the user could have put it there. Which store serves, and why a
// store is missing or refused, shows in the KELTO_DEBUG lines.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/context.h"
#include "platform/fs.h"
#include "platform/keyring.h"
#include "platform/keyring_module.h"
#include "platform/posix_fd.h"
#include "platform/process.h"
#include "platform/program.h"

namespace kelto::platform {

void credentialStoreDebug(std::string_view line) {
  const std::string on = environmentVariable("KELTO_DEBUG");
  if (on.empty() || on == "0") return;
  // Printable ASCII only: some of it is the words of a library or of another program.
  std::string text = "kelto debug: credential store";
  for (const char c : line.substr(0, 1000)) text += (c >= ' ' && c <= '~') ? c : '?';
  text += '\n';
  StdOutput(StdOutput::Stream::Err).write(text);
}

namespace {

// What a store that cannot be had answers: unavailable, never a silent fallback.
class MissingKeyring final : public Keyring {
 public:
  explicit MissingKeyring(KeyringFailure failure) : failure_(failure) {}
  std::expected<std::string, KeyringFailure> Get(std::string_view, std::string_view) override { return no(); }
  std::expected<void, KeyringFailure> Set(std::string_view, std::string_view, std::string_view) override {
    return no();
  }
  std::expected<void, KeyringFailure> Delete(std::string_view, std::string_view) override { return no(); }
  std::expected<void, KeyringFailure> DeleteAll(std::string_view) override { return no(); }

 private:
  std::unexpected<KeyringFailure> no() const { return std::unexpected(failure_); }
  KeyringFailure failure_;
};

std::string octal(mode_t mode) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// What makes a file or directory one that someone else could have changed.
std::string whose(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "belongs to user " + std::to_string(st.st_uid) + ", neither root nor the user running kelto";
  }
  return "may be written by its group or others (mode " + octal(st.st_mode) + ")";
}

// Why openUnshared refused `path`, for the debug line; the decision itself was made on descriptors.
std::string refusedBecause(const std::string& path) {
  const std::string dir(parentDir(path));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !posix::onlyOwnerWrites(st, true)) {
    return "refused " + path + ": its directory " + whose(st);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "refused " + path + ": it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "refused " + path + ": it is not a regular file";
    if (!posix::onlyOwnerWrites(st, true)) return "refused " + path + ": it " + whose(st);
  }
  return "refused " + path;
}

// Loads the module at `path` when only root or the user could have put it there. The checks and the
// load go through one descriptor, so a file swapped in after the checks is never the one loaded.
std::expected<void*, FileFailure> openTrusted(const std::string& path, std::string& why) {
  auto fd = posix::openUnshared(path, O_RDONLY, true);
  if (!fd) {
    if (fd.error() == FileFailure::NotFound)
      why = "no " + path;
    else if (fd.error() == FileFailure::Refused)
      why = refusedBecause(path);
    else
      why = "cannot open " + path;
    return std::unexpected(fd.error());
  }
  // The loader knows a module by the name it was loaded under and answers a later load of that name with
  // it: the descriptor stays open as long as the module stays loaded, so its number is never reused for
  // another file.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd->get());
  void* module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = ::dlerror();
    why = "cannot load " + path + (error ? std::string(": ") + error : std::string());
    return std::unexpected(FileFailure::Other);
  }
  (void)fd->release();
  why = path;
  return module;
}

// A module as the search found it: loaded, missing from every place looked at, or refused.
struct Found {
  void* module = nullptr;
  bool missing = false;
  std::string why;  // the path loaded, or the reason with the paths
};

// Beside the program first, then the fixed install directory. The first module found decides: one
// that is refused makes the store unavailable rather than sending the search elsewhere.
Found findModule(const char* name) {
  std::string looked;
  for (const std::string& dir : {programDir(), std::string(KELTO_KEYRING_INSTALL_DIR)}) {
    if (dir.empty()) continue;
    std::string why;
    auto module = openTrusted(joinPath(dir, name), why);
    if (module) return {*module, false, why};
    if (module.error() != FileFailure::NotFound) return {nullptr, false, why};
    looked += (looked.empty() ? "" : " nor in ") + dir;
  }
  return {nullptr, true, std::string("no module ") + name + " in " + looked};
}

ModuleKeyring* make(void* module) {
  auto made = module ? reinterpret_cast<KeltoNewKeyring>(::dlsym(module, "kelto_new_keyring")) : nullptr;
  return made ? made(Context().wakeFd()) : nullptr;
}

// The modules stay loaded for the life of the process, as linked libraries would; each is looked for
// once.
const Found& secretModule() {
  static const Found found = findModule(kSecretModule);
  return found;
}
const Found& kernelModule() {
  static const Found found = findModule(kKernelModule);
  return found;
}

// A session bus GLib would connect to: the address in the environment, or the user's bus socket.
bool sessionBus() {
  if (!environmentVariable("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = environmentVariable("XDG_RUNTIME_DIR");
  struct stat st {};
  return !runtime.empty() && ::stat(joinPath(runtime, "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

const char* operationName(int op) {
  static constexpr const char* kNames[] = {"reading an entry", "writing an entry", "deleting an entry",
                                           "deleting the entries of a scope"};
  return kNames[op];
}

// The store the first operation chooses, used by every later one.
class SystemKeyring final : public Keyring {
 public:
  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    if (!choose()) return std::unexpected(*failed_);
    return told(0, keys_->Get(service, name));
  }
  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    if (!choose()) return std::unexpected(*failed_);
    return told(1, keys_->Set(service, name, text));
  }
  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    if (!choose()) return std::unexpected(*failed_);
    return told(2, keys_->Delete(service, name));
  }
  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    if (!choose()) return std::unexpected(*failed_);
    return told(3, keys_->DeleteAll(service));
  }

 private:
  template <class T>
  std::expected<T, KeyringFailure> told(int op, std::expected<T, KeyringFailure> result) {
    if (!result && result.error() == KeyringFailure::Unavailable) {
      const std::string why = keys_->lastFailure();
      credentialStoreDebug(std::string(": failed ") + operationName(op) + (why.empty() ? "" : ": " + why));
    }
    return result;
  }

  bool unavailable(const std::string& why, Reach reach = Reach::Unavailable) {
    credentialStoreDebug(" unavailable: " + why);
    failed_ = reach == Reach::Cancelled ? KeyringFailure::Cancelled : KeyringFailure::Unavailable;
    keys_.reset();
    return false;
  }

  // Secret Service, then the kernel keyring, then none. A Secret Service that is there but refuses
  // (locked, not answering) is no reason to go elsewhere: that would split the sign-in between stores.
  bool choose() {
    if (keys_) return true;
    if (failed_) return false;
    std::string without;
    if (sessionBus()) {
      const Found& secret = secretModule();
      if (secret.module == nullptr && !secret.missing) return unavailable(secret.why);
      if (secret.module == nullptr) {
        without = secret.why;
      } else {
        keys_.reset(make(secret.module));
        if (!keys_) return unavailable("the module " + secret.why + " made no store");
        std::string detail;
        const Reach reach = keys_->open(detail);
        if (reach == Reach::Ready) {
          credentialStoreDebug(": " + detail);
          return true;
        }
        if (reach != Reach::Absent) return unavailable(detail, reach);
        without = detail;
      }
    } else {
      without = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    }
    const Found& kernel = kernelModule();
    if (kernel.module == nullptr) return unavailable(without + "; " + kernel.why);
    keys_.reset(make(kernel.module));
    if (!keys_) return unavailable(without + "; the module " + kernel.why + " made no store");
    std::string detail;
    const Reach reach = keys_->open(detail);
    if (reach != Reach::Ready) return unavailable(without + "; " + detail, reach);
    credentialStoreDebug(": " + detail + ", as there is " + without);
    return true;
  }

  std::unique_ptr<ModuleKeyring> keys_;
  std::optional<KeyringFailure> failed_;
};

}  // namespace

std::unique_ptr<ModuleKeyring> loadKeyring(const std::string& path, std::string* why) {
  std::string reason;
  auto module = openTrusted(path, reason);
  std::unique_ptr<ModuleKeyring> keys(module ? make(*module) : nullptr);
  if (module && !keys) reason = "the module " + path + " made no store";
  if (why) *why = reason;
  return keys;
}

std::unique_ptr<Keyring> systemKeyring() {
  return std::make_unique<SystemKeyring>();
}

}  // namespace kelto::platform
