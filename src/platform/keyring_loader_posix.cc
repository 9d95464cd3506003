#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/context.h"
#include "platform/fs.h"
#include "platform/keyring.h"
#include "platform/keyring_module.h"
#include "platform/posix_fd.h"
#include "platform/program.h"

namespace kelto::platform {

namespace {

// What a store that cannot be loaded answers: unavailable, never a silent fallback.
class MissingKeyring final : public Keyring {
 public:
  std::expected<std::string, KeyringFailure> Get(std::string_view, std::string_view) override { return no(); }
  std::expected<void, KeyringFailure> Set(std::string_view, std::string_view, std::string_view) override {
    return no();
  }
  std::expected<void, KeyringFailure> Delete(std::string_view, std::string_view) override { return no(); }
  std::expected<void, KeyringFailure> DeleteAll(std::string_view) override { return no(); }

 private:
  static std::unexpected<KeyringFailure> no() { return std::unexpected(KeyringFailure::Unavailable); }
};

// Loads the module at `path` when only root or the user could have put it there. The checks and the
// load go through one descriptor, so a file swapped in after the checks is never the one loaded.
std::expected<void*, FileFailure> openTrusted(const std::string& path) {
  auto fd = posix::openUnshared(path, O_RDONLY, true);
  if (!fd) return std::unexpected(fd.error());
  // The loader knows a module by the name it was loaded under and answers a later load of that name with
  // it: the descriptor stays open as long as the module stays loaded, so its number is never reused for
  // another file.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd->get());
  void* module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::unexpected(FileFailure::Other);
  (void)fd->release();
  return module;
}

// Beside the program first, then the fixed install directory. The first module found decides: one
// that is refused makes the store unavailable rather than sending the search elsewhere.
void* findModule() {
  for (const std::string& dir : {programDir(), std::string(KELTO_KEYRING_INSTALL_DIR)}) {
    if (dir.empty()) continue;
    auto module = openTrusted(joinPath(dir, kKeyringModule));
    if (module) return *module;
    if (module.error() != FileFailure::NotFound) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<Keyring> makeKeyring(void* module) {
  auto make =
      module ? reinterpret_cast<KeltoNewKeyring>(::dlsym(module, "kelto_new_secret_keyring")) : nullptr;
  Keyring* keyring = make ? make(Context().wakeFd()) : nullptr;
  return std::unique_ptr<Keyring>(keyring);
}

}  // namespace

std::unique_ptr<Keyring> loadKeyring(const std::string& path) {
  auto module = openTrusted(path);
  return makeKeyring(module ? *module : nullptr);
}

std::unique_ptr<Keyring> systemKeyring() {
  // The module stays loaded for the life of the process, as a linked library would.
  static void* const module = findModule();
  auto keyring = makeKeyring(module);
  if (!keyring) return std::make_unique<MissingKeyring>();
  return keyring;
}

}  // namespace kelto::platform
