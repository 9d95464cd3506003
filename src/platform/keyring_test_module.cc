// A stand-in credential-store module for the loader's tests: what a planted module would be, minus harm.
#include "platform/keyring_module.h"

namespace {

using kelto::platform::KeyringFailure;

// Every operation succeeds whatever it is given, and nothing is stored: Get returns the same text
// for any entry, even after a Delete. That fixed text shows a caller that its answer came from
// this module.
class PlantedKeyring final : public kelto::platform::ModuleKeyring {
 public:
  kelto::platform::Reach open(std::string& detail) override {
    detail = "planted";
    return kelto::platform::Reach::Ready;
  }
  std::string lastFailure() const override { return {}; }
  std::expected<std::string, KeyringFailure> Get(std::string_view, std::string_view) override {
    return "planted";
  }
  std::expected<void, KeyringFailure> Set(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  std::expected<void, KeyringFailure> Delete(std::string_view, std::string_view) override { return {}; }
  std::expected<void, KeyringFailure> DeleteAll(std::string_view) override { return {}; }
};

}  // namespace

// C linkage keeps the symbol's name unmangled, so it can be looked up by name. The descriptor is
// ignored, as nothing here waits.
extern "C" kelto::platform::ModuleKeyring* kelto_new_keyring(int) {
  return new PlantedKeyring();
}
