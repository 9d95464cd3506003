#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/keyring.h"
#include "platform/keyring_module.h"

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

// The directory of the running program: the module is installed beside it.
std::string programDir() {
  std::array<char, 4096> path{};
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  std::string p(path.data(), static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/'));
}

void* openModule() {
  // Beside the program first; then where the build put it, for programs run from the build tree.
  for (const std::string& dir : {programDir(), std::string(KELTO_KEYRING_MODULE_DIR)}) {
    if (dir.empty()) continue;
    if (void* h = ::dlopen((dir + "/" + kKeyringModule).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Keyring> systemKeyring() {
  // The module stays loaded for the life of the process, as a linked library would.
  static void* const module = openModule();
  auto make =
      module ? reinterpret_cast<KeltoNewKeyring>(::dlsym(module, "kelto_new_secret_keyring")) : nullptr;
  Keyring* keyring = make ? make() : nullptr;
  if (!keyring) return std::make_unique<MissingKeyring>();
  return std::unique_ptr<Keyring>(keyring);
}

}  // namespace kelto::platform
