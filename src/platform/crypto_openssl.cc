// SHA-256 through libcrypto, loaded on first use: a start that hashes nothing (help, version, the
// catalogue) never maps it, and a request that does finds it already loaded by libcurl's TLS. The random
// source and the wipe come from the C library and the kernel, so they never load it.
#include <openssl/evp.h>
#include <sys/random.h>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/crypto.h"
#include "platform/library_posix.h"

namespace kelto::platform {

namespace {

// The libcrypto functions the digest calls, typed by the library's own declarations.
struct Libcrypto {
  decltype(&EVP_MD_CTX_new) mdCtxNew = nullptr;
  decltype(&EVP_MD_CTX_free) mdCtxFree = nullptr;
  decltype(&EVP_DigestInit_ex) digestInit = nullptr;
  decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
  decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
};

// A libcrypto that cannot be had is a broken installation, the same as a linked library that is
// missing: the program stops the way the dynamic loader would have stopped it.
[[noreturn]] void missingLibrary(const char* why) {
  static constexpr char prefix[] = "kelto: error while loading shared libraries: libcrypto.so.3: ";
  (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
  (void)!::write(STDERR_FILENO, why, std::strlen(why));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

Libcrypto load() {
  // The handle stays open for the life of the process, as a linked library would.
  void* h = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) missingLibrary(::dlerror());
  Libcrypto lib;
  const bool all = bindSymbol(h, "EVP_MD_CTX_new", lib.mdCtxNew) &&
                   bindSymbol(h, "EVP_MD_CTX_free", lib.mdCtxFree) &&
                   bindSymbol(h, "EVP_DigestInit_ex", lib.digestInit) &&
                   bindSymbol(h, "EVP_DigestUpdate", lib.digestUpdate) &&
                   bindSymbol(h, "EVP_DigestFinal_ex", lib.digestFinal) &&
                   bindSymbol(h, "EVP_Digest", lib.digest) && bindSymbol(h, "EVP_sha256", lib.sha256);
  if (!all) missingLibrary("a digest function is missing");
  return lib;
}

const Libcrypto& libcrypto() {
  static const Libcrypto lib = load();
  return lib;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  const Libcrypto& lib = libcrypto();
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  // The digest guards stored credentials and request hashes; a wrong value would pass silently, so a
  // library that cannot compute it (no memory, broken provider) stops the program.
  if (lib.digest(data.data(), data.size(), out.data(), &size, lib.sha256(), nullptr) != 1 ||
      size != out.size()) {
    std::abort();
  }
  return out;
}

Sha256::Sha256() : ctx_(libcrypto().mdCtxNew()) {
  // As above: a digest that cannot be computed stops the program rather than pass a wrong value.
  const Libcrypto& lib = libcrypto();
  if (ctx_ == nullptr || lib.digestInit(static_cast<EVP_MD_CTX*>(ctx_), lib.sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) libcrypto().mdCtxFree(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) libcrypto().mdCtxFree(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view data) {
  if (libcrypto().digestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    std::abort();
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  const Libcrypto& lib = libcrypto();
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (lib.digestFinal(ctx, out.data(), &size) != 1 || size != out.size() ||
      lib.digestInit(ctx, lib.sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::optional<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // The kernel's generator, the one libcrypto seeds itself from; a large request can come back in
  // pieces or be cut short by a signal.
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

void wipe(void* data, std::size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

}  // namespace kelto::platform
