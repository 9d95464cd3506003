// The vault's manifest entry, read through the vault from a store that holds the input: a manifest
// either fails as damaged or points at pieces that must then be found.
#include <cstdlib>
#include <memory>

#include "auth/failure.h"
#include "auth/vault.h"
#include "fuzz.h"
#include "testing/memory_keyring.h"

namespace {

struct Fixture {
  kelto::test::KeyringEntries entries;
  std::unique_ptr<kelto::auth::Vault> vault;

  Fixture() {
    char dir[] = "/tmp/kelto-manifest-fuzz-XXXXXX";
    kelto::fuzz::check(::mkdtemp(dir) != nullptr);
    const std::string home = dir;
    auto v = kelto::auth::Vault::New(
        {"https://api.example", "https://corvane.example", "app", ""}, "desktop",
        [home](std::string_view name) { return name == "XDG_CONFIG_HOME" ? home : std::string(); },
        std::make_unique<kelto::test::MemoryKeyring>(entries));
    kelto::fuzz::check(v.has_value());
    vault = std::move(*v);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  f.entries.map.clear();
  f.entries.map[{f.vault->service(), "state"}] = std::string(kelto::fuzz::text(data, size));
  kelto::platform::Context ctx;
  kelto::Status loaded = f.vault->WithLock(ctx, [](kelto::auth::Transaction& tx) -> kelto::Status {
    auto state = tx.Load();
    if (!state) return std::unexpected(state.error());
    return {};
  });
  // No pieces are stored, so no manifest can lead to a state.
  kelto::fuzz::check(!loaded && kelto::is(loaded.error(), kelto::auth::Code::CredentialStoreInvalid));
  return 0;
}
