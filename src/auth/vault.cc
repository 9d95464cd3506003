#include "auth/vault.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "auth/failure.h"
#if !defined(_WIN32)
#include "auth/credential_helper.h"
#endif
#include "json/binding.h"
#include "json/writer.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/lock.h"

namespace kelto::auth {

namespace {

using namespace std::chrono_literals;

// Pieces stay well under every credential store's size limit for one entry.
constexpr std::size_t kPieceBytes = 900;
constexpr std::size_t kMaxStateBytes = 65536;
// The longest manifest that Save writes, with a two-digit count, takes 140 bytes.
constexpr std::size_t kMaxManifestBytes = 300;
// 65536 / 900 is 72.8, rounded up to 73. Full pieces could then reach 65700 bytes, so Load checks
// the total as well. Change this together with the two sizes above.
constexpr std::int64_t kMaxPieces = 73;  // enough for kMaxStateBytes
constexpr std::size_t kGenerationBytes = 36;
// At this pace a waiting process makes roughly 200 attempts before its patience ends.
constexpr auto kLockRetry = 50ms;
constexpr auto kLockPatience = 10s;

constexpr std::string_view kManifestEntry = "state";

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

// What a store failure means for the vault when a missing entry is no answer of its own.
Code storeFailure(platform::KeyringFailure f) {
  // NotFound also ends up as CredentialStoreUnavailable, so callers to whom a missing entry means
  // something test for it first, as readManifest, Load and Clear do.
  return f == platform::KeyringFailure::Cancelled ? Code::AuthCancelled : Code::CredentialStoreUnavailable;
}

// The digest covers the joined text of all pieces, so it catches a changed, swapped or shortened
// piece without a digest for each.
struct Manifest {
  std::string generation;
  std::int64_t count = 0;
  std::string sha256;
};

bool hexDigits(std::string_view s) {
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Looser than the UUID that Save writes: length and character set are checked, not the dash
// positions. The text becomes part of entry names through chunkName.
bool generationText(std::string_view s) {
  if (s.size() != kGenerationBytes) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Manifest> decodeManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  // Unlike the state itself, the manifest may carry unknown members. Missing ones read as empty or
  // zero and fail the checks below.
  json::Fields f(*doc, json::Mode::Lenient);
  Manifest m;
  m.generation = f.text("generation");
  m.count = f.integer("count");
  m.sha256 = f.text("sha256");
  // A count of 0 is refused because encoded state text is never empty. The upper bound limits how
  // many entries Load will fetch and lets its int index cover the range.
  if (!f.ok() || !generationText(m.generation) || m.count < 1 || m.count > kMaxPieces ||
      m.sha256.size() != 64 || !hexDigits(m.sha256)) {
    return std::nullopt;
  }
  return m;
}

std::string encodeManifest(const Manifest& m) {
  json::Value v = json::Value::object();
  v.add("generation", json::Value::string(m.generation))
      .add("count", json::Value::number(std::to_string(m.count)))
      .add("sha256", json::Value::string(m.sha256));
  return json::write(v);
}

// The manifest of the current version; nullopt when nothing is stored.
Result<std::optional<Manifest>> readManifest(platform::Keyring& keys, const std::string& service) {
  auto text = keys.Get(service, kManifestEntry);
  if (!text) {
    // Nothing stored is a success with an empty inner optional, kept apart from a damaged
    // manifest, which is an error. Load and Save depend on the difference.
    if (text.error() == platform::KeyringFailure::NotFound) return std::optional<Manifest>();
    return fail(storeFailure(text.error()));
  }
  auto m = decodeManifest(*text);
  if (!m) return fail(Code::CredentialStoreInvalid);
  return m;
}

// The combinations of a stored state that the sign-in steps can produce.
bool validState(const State& s) {
  // Session and account are stored as a pair or not at all. Text without a version decodes as 0
  // and is refused here. A sign-in step that stores a new combination needs a rule in this
  // function too, since Load reports a failed check as CredentialStoreInvalid.
  if (s.version != 1 || s.session.has_value() != s.account.has_value()) return false;
  if (!s.pending) return true;
  const Pending& p = *s.pending;
  // The lengths here and below match the generators: 36 characters from uuid and 43 from
  // randomProof.
  if (!(identifier(p.clientTransactionId) && p.clientTransactionId.size() == 36)) return false;
  if (!(token(p.claimProof.view()) && p.claimProof.size() == 43)) return false;
  // The transaction id and the device code become known together, so one without the other marks a
  // broken state.
  if (p.transactionId.empty() != p.deviceCode.empty()) return false;
  if (!p.transactionId.empty() && !(identifier(p.transactionId) && p.transactionId.size() == 36 &&
                                    token(p.deviceCode.view()) && p.deviceCode.size() == 43)) {
    return false;
  }
  // A delivery waiting for acknowledgement makes sense only while the delivered session is stored
  // beside it.
  if (!p.deliveryId.empty() && !(identifier(p.deliveryId) && p.deliveryId.size() == 36 && s.session))
    return false;
  return true;
}

// Writes an entry and reads it back: a store that answers success but keeps something else is caught
// here, before the manifest can point at it.
Status writeVerified(platform::Keyring& keys, const std::string& service, const std::string& name,
                     std::string_view text) {
  if (auto set = keys.Set(service, name, text); !set) return fail(storeFailure(set.error()));
  auto back = keys.Get(service, name);
  if (!back) return fail(storeFailure(back.error()));
  // What comes back may be credential text, so it is moved into a Secret before it is compared.
  const platform::Secret stored(std::move(*back));
  if (stored != text) return fail(Code::CredentialStoreUnavailable);
  return {};
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string scopeDigest(const config::Public& cfg, std::string_view platformName) {
  // A JSON array keeps the borders between the parts: "ab","c" and "a","bc" give different text,
  // where plain joining would not. Any change to the order or form of the parts changes the
  // digest, and entries stored under the old one are no longer found.
  json::Value scope = json::Value::array();
  scope.push(json::Value::string(withoutTrailingSlashes(cfg.apiUrl)))
      .push(json::Value::string(withoutTrailingSlashes(cfg.corvaneUrl)))
      .push(json::Value::string(cfg.appId))
      .push(json::Value::string(std::string(platformName)));
  return platform::sha256Hex(json::write(scope));
}

std::string chunkName(std::string_view generation, int index) {
  return "generation." + std::string(generation) + "." + std::to_string(index);
}

Status update(Transaction& tx, State& state, const std::function<void(State&)>& edit) {
  State next = state;
  edit(next);
  if (auto saved = tx.Save(next); !saved) return saved;
  state = std::move(next);
  return {};
}

Status clearExpired(Transaction& tx) {
  if (auto cleared = tx.Clear(); !cleared) return cleared;
  // Even a successful clearing ends in an error, so a caller can return this result directly to
  // end its transaction.
  return fail(Code::AuthExpired);
}

Result<std::unique_ptr<Vault>> Vault::New(const config::Public& cfg, std::string_view platformName,
                                          const platform::Lookup& lookup,
                                          std::unique_ptr<platform::Keyring> keys) {
  auto configDir = platform::userConfigDir(lookup);
  if (!configDir) return fail(Code::CredentialStoreUnavailable);
  const std::string digest = scopeDigest(cfg, platformName);
  std::string lockDir = platform::joinPath(platform::joinPath(*configDir, "kelto"), "locks");
  std::string lockPath = platform::joinPath(lockDir, digest + ".lock");
#if !defined(_WIN32)
  // A credential helper the user named replaces every other store.
  if (std::string helper = lookup("KELTO_CREDENTIAL_HELPER"); !helper.empty()) {
    keys = helperKeyring(std::move(helper));
  }
#endif
  if (!keys) keys = platform::systemKeyring();
  return std::unique_ptr<Vault>(
      new Vault("kelto-cli/" + digest, std::move(lockDir), std::move(lockPath), std::move(keys)));
}

Vault::Vault(std::string service, std::string lockDir, std::string lockPath,
             std::unique_ptr<platform::Keyring> keys)
    : service_(std::move(service)),
      lockDir_(std::move(lockDir)),
      lockPath_(std::move(lockPath)),
      keys_(std::move(keys)) {}

Status Vault::WithLock(const platform::Context& ctx, const std::function<Status(Transaction&)>& body) {
  if (!platform::makePrivateDirs(lockDir_)) return fail(Code::CredentialStoreUnavailable);
  // A lock file that cannot be opened (a read-only configuration directory, say) is no lock another
  // process holds: waiting or retrying would not help.
  auto file = platform::LockFile::open(lockPath_);
  if (!file) return fail(Code::CredentialStoreUnavailable);
  switch (platform::lockWithin(ctx, clock_, *file, {kLockRetry, kLockPatience})) {
    case platform::LockAttempt::Acquired:
      break;
    case platform::LockAttempt::Busy:
      return fail(Code::CredentialLocked);
    case platform::LockAttempt::Failed:
      return fail(Code::CredentialStoreUnavailable);
  }
  // Interrupted while waiting for the lock: nothing has been done yet, so stop before starting.
  if (ctx.cancelled()) {
    file->unlock();
    return fail(Code::AuthCancelled);
  }
  Status result = body(*this);
  file->unlock();
  return result;
}

Result<State> Vault::Load() {
  auto manifest = readManifest(*keys_, service_);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return State{};
  const Manifest& m = **manifest;
  // The stored text holds every credential: room for all of it is made at once and never outgrown, so
  // no partial copy is given back unwiped; each piece, and the whole on every way out, is wiped once used.
  std::string text;
  text.reserve(kMaxStateBytes);
  bool oversized = false;
  // The lambda gives its many returns a single way out, so the wipe after it runs for success and
  // failure alike.
  auto state = [&]() -> Result<State> {
    for (int i = 0; i < m.count; ++i) {
      auto piece = keys_->Get(service_, chunkName(m.generation, i));
      if (!piece) {
        // Once a manifest names a piece, its absence means damage, not an empty store.
        return fail(piece.error() == platform::KeyringFailure::NotFound ? Code::CredentialStoreInvalid
                                                                        : storeFailure(piece.error()));
      }
      const platform::Secret held(std::move(*piece));
      if (held.empty() || held.size() > kPieceBytes) return fail(Code::CredentialStoreInvalid);
      // The flag is set before appending and stays set, so text never outgrows its reserve. With
      // 73 full pieces, 72 make 64800 bytes; the last would bring 65700, so it is left out and the
      // load fails after the loop.
      oversized = oversized || text.size() + held.size() > kMaxStateBytes;
      if (!oversized) text += held.view();
    }
    // The digest is checked before decoding, so only text that matches the manifest reaches the
    // parser.
    if (oversized || platform::sha256Hex(text) != m.sha256) return fail(Code::CredentialStoreInvalid);
    auto decoded = decodeState(text);
    if (!decoded || !validState(*decoded)) return fail(Code::CredentialStoreInvalid);
    return std::move(*decoded);
  }();
  platform::wipe(text);
  return state;
}

Status Vault::Save(const State& state) {
  const platform::Secret text(encodeState(state));
  if (text.size() > kMaxStateBytes) return fail(Code::CredentialStoreInvalid);
  // The version being replaced; a damaged manifest is never written over.
  auto old = readManifest(*keys_, service_);
  if (!old) return std::unexpected(old.error());
  auto generation = uuid();
  if (!generation) return fail(Code::InternalError);
  const Manifest next{std::move(*generation),
                      static_cast<std::int64_t>((text.size() + kPieceBytes - 1) / kPieceBytes),
                      platform::sha256Hex(text.view())};
  // A save that fails takes back the pieces it wrote: a store with a small quota (the kernel keyring's)
  // is not left fuller by the attempt, and the old version stays current and whole.
  const auto abandon = [&](int written) {
    for (int i = 0; i < written; ++i) (void)keys_->Delete(service_, chunkName(next.generation, i));
  };
  for (int i = 0; i < next.count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * kPieceBytes;
    auto written =
        writeVerified(*keys_, service_, chunkName(next.generation, i), text.view().substr(at, kPieceBytes));
    if (!written) {
      abandon(i + 1);
      return written;
    }
  }
  // The manifest is the commit point: until it is in place, Load still finds the old version whole.
  if (auto written = writeVerified(*keys_, service_, std::string(kManifestEntry), encodeManifest(next));
      !written) {
    abandon(static_cast<int>(next.count));
    return written;
  }
  if (*old) {
    // Nothing refers to these any more; a piece left behind is removed by the next Clear.
    for (int i = 0; i < (*old)->count; ++i) (void)keys_->Delete(service_, chunkName((*old)->generation, i));
  }
  return {};
}

Status Vault::Clear() {
  // The manifest is not decoded first, which is why a damaged store can still be cleared.
  auto removed = keys_->DeleteAll(service_);
  if (!removed && removed.error() != platform::KeyringFailure::NotFound)
    return fail(storeFailure(removed.error()));
  auto manifest = keys_->Get(service_, kManifestEntry);
  // Here a successful read is the failure: the store reported the removal as done, yet the
  // manifest is still there. Only NotFound confirms that it is gone.
  if (manifest) return fail(Code::CredentialStoreUnavailable);
  if (manifest.error() != platform::KeyringFailure::NotFound) return fail(storeFailure(manifest.error()));
  return {};
}

}  // namespace kelto::auth
