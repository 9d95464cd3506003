// SHA-256 and the random source through the system's cryptography (CNG).
// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/crypto.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

// The SHA-256 provider, opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return BCRYPT_SUCCESS(status) ? h : nullptr;
  }();
  return provider;
}

// The digest guards stored credentials and request hashes; a wrong value would pass silently, so a
// system that cannot compute it stops the program.
void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  const BCRYPT_ALG_HANDLE provider = sha256Provider();
  if (provider == nullptr) std::abort();
  check(::BCryptCreateHash(provider, &h, nullptr, 0, nullptr, 0, 0));
  return h;
}

void feed(BCRYPT_HASH_HANDLE h, std::string_view data) {
  // The system takes at most 4 GiB minus one at a time.
  while (!data.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    check(::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
    data.remove_prefix(n);
  }
}

std::array<std::uint8_t, 32> finishHash(BCRYPT_HASH_HANDLE h) {
  std::array<std::uint8_t, 32> out{};
  check(::BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256::Sha256() : ctx_(newHash()) {}

Sha256::~Sha256() {
  if (ctx_ != nullptr) ::BCryptDestroyHash(ctx_);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) ::BCryptDestroyHash(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view data) {
  feed(ctx_, data);
}

std::array<std::uint8_t, 32> Sha256::finish() {
  const auto out = finishHash(ctx_);
  // A finished hash cannot be fed again: start a new one.
  ::BCryptDestroyHash(ctx_);
  ctx_ = newHash();
  return out;
}

std::optional<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return std::nullopt;
    }
    done += chunk;
  }
  return out;
}

// SecureZeroMemory's writes are volatile: the compiler keeps them even into memory freed next.
void wipe(void* data, std::size_t size) {
  if (size != 0) ::SecureZeroMemory(data, size);
}

}  // namespace kelto::platform
