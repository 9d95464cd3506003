// A stand-in credential-store module for the loader's tests: what a planted module would be, minus harm.
#include "platform/keyring_module.h"

namespace {

// Keeps no entries and ignores its arguments. The fixed answer from Get lets a test tell that this
// module's code is what ran.
class PlantedKeyring final : public kelto::platform::Keyring {
 public:
  std::expected<std::string, kelto::platform::KeyringFailure> Get(std::string_view,
                                                                  std::string_view) override {
    return "planted";
  }
  std::expected<void, kelto::platform::KeyringFailure> Set(std::string_view, std::string_view,
                                                           std::string_view) override {
    return {};
  }
  std::expected<void, kelto::platform::KeyringFailure> Delete(std::string_view, std::string_view) override {
    return {};
  }
  std::expected<void, kelto::platform::KeyringFailure> DeleteAll(std::string_view) override { return {}; }
};

}  // namespace

// Has to carry the exact unmangled name that the loader passes to dlsym. The descriptor is ignored
// since no call here waits, and the caller owns the returned object.
extern "C" kelto::platform::Keyring* kelto_new_secret_keyring(int) {
  return new PlantedKeyring();
}
