// The credential store on the Credential Manager: each entry is a generic credential whose target is
// service + ":" + entry name, whose user name is the entry name and whose secret is the entry text's
// UTF-8 bytes as they are. The store answers locally and at once, so its calls need no time limit.
// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <wincred.h>

#include <memory>
#include <vector>

#include "platform/keyring.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

// The most a generic credential's secret may hold (CRED_MAX_CREDENTIAL_BLOB_SIZE); some stores do not
// enforce it, so it is checked here.
constexpr std::size_t kMaxText = 5 * 512;
// Service names stay well below the target's own limit.
constexpr std::size_t kMaxService = 511;

struct CredFree_ {
  void operator()(void* p) const { ::CredFree(p); }
};

// A credential read holds the stored text in the system's buffer: it is wiped before it is let go.
struct CredWipe {
  void operator()(CREDENTIALW* c) const {
    if (c->CredentialBlob != nullptr) ::SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
    ::CredFree(c);
  }
};

std::unexpected<KeyringFailure> failure(DWORD err) {
  return std::unexpected(err == ERROR_NOT_FOUND ? KeyringFailure::NotFound : KeyringFailure::Unavailable);
}

std::optional<std::wstring> target(std::string_view service, std::string_view name) {
  return windows::wide(std::string(service) + ":" + std::string(name));
}

class CredentialKeyring final : public Keyring {
 public:
  std::expected<std::string, KeyringFailure> Get(std::string_view service, std::string_view name) override {
    const auto key = target(service, name);
    if (!key) return std::unexpected(KeyringFailure::NotFound);
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(key->c_str(), CRED_TYPE_GENERIC, 0, &found)) return failure(::GetLastError());
    const std::unique_ptr<CREDENTIALW, CredWipe> held(found);
    return std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
  }

  std::expected<void, KeyringFailure> Set(std::string_view service, std::string_view name,
                                          std::string_view text) override {
    if (text.size() > kMaxText || service.size() > kMaxService)
      return std::unexpected(KeyringFailure::Unavailable);
    const auto key = target(service, name);
    auto user = windows::wide(name);
    if (!key || !user) return std::unexpected(KeyringFailure::Unavailable);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(key->c_str());
    credential.UserName = user->data();
    credential.CredentialBlobSize = static_cast<DWORD>(text.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));
    // Kept across log-off and restarts, in the user's own set.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&credential, 0)) return std::unexpected(KeyringFailure::Unavailable);
    return {};
  }

  std::expected<void, KeyringFailure> Delete(std::string_view service, std::string_view name) override {
    const auto key = target(service, name);
    if (!key) return std::unexpected(KeyringFailure::NotFound);
    if (!::CredDeleteW(key->c_str(), CRED_TYPE_GENERIC, 0)) return failure(::GetLastError());
    return {};
  }

  std::expected<void, KeyringFailure> DeleteAll(std::string_view service) override {
    if (service.empty()) return std::unexpected(KeyringFailure::NotFound);
    const auto prefix = windows::wide(std::string(service) + ":");
    if (!prefix) return std::unexpected(KeyringFailure::NotFound);
    DWORD count = 0;
    PCREDENTIALW* all = nullptr;
    const std::wstring filter = *prefix + L"*";
    if (!::CredEnumerateW(filter.c_str(), 0, &count, &all)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return {};
      return std::unexpected(KeyringFailure::Unavailable);
    }
    const std::unique_ptr<void, CredFree_> held(all);
    // The filter ignores letter case; only targets that begin with exactly the service are its own.
    std::vector<std::wstring> targets;
    for (DWORD i = 0; i < count; ++i) {
      const std::wstring_view name = all[i]->TargetName ? all[i]->TargetName : L"";
      if (all[i]->Type == CRED_TYPE_GENERIC && name.starts_with(*prefix)) targets.emplace_back(name);
    }
    for (const std::wstring& name : targets) {
      if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND) {
        return std::unexpected(KeyringFailure::Unavailable);
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Keyring> systemKeyring() {
  return std::make_unique<CredentialKeyring>();
}

}  // namespace kelto::platform
