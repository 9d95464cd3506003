/*
 * Wraps OpenSSL's incremental hashing and turns finished digests into text. A running hash takes
 * bytes through update, digest reads the value so far, and the free functions encode or check the
 * result. The constructors throw when no context can be set up.
 */
#include "digest.h"

#include <algorithm>
#include <new>

#include "platform/crypto.h"

namespace kelto::sandbox {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) throw std::bad_alloc();
}

Sha256& Sha256::operator=(const Sha256& other) {
  // The copy is built before this object changes, so a throw leaves the old state in place.
  if (this != &other) *this = Sha256(other);
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

DigestBytes Sha256::digest() const {
  // Finalizing ends a context, so it runs on a copy and this one can take more bytes.
  Sha256 copy(*this);
  DigestBytes out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(copy.ctx_.get(), out.data(), &size);
  return out;
}

std::string checksumText(const DigestBytes& digest) {
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string checksumOf(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return checksumText(sha.digest());
}

bool validChecksum(std::string_view text) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 43 digits carry 258 bits; the last digit's two low bits lie past the 32 bytes and must be zero.
  constexpr std::string_view kLast = "AEIMQUYcgkosw048";
  // The length test comes first, so back() never sees an empty text.
  return text.size() == 43 &&
         std::ranges::all_of(text, [&](char c) { return kDigits.find(c) != std::string_view::npos; }) &&
         kLast.find(text.back()) != std::string_view::npos;
}

std::string etagOf(const DigestBytes& digest) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < 16; ++i) {
    // High half first: byte 0xa7 becomes "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out + "\"";
}

}  // namespace kelto::sandbox
