// SHA-256 over bytes that arrive in pieces, and the text forms the file service writes digests in.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelto::sandbox {

using DigestBytes = std::array<std::uint8_t, 32>;

// A running SHA-256. Copies carry on independently from the bytes seen so far.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256() = default;

  void update(const void* data, std::size_t size);
  // The digest of the bytes so far; this one may go on after it.
  DigestBytes digest() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The checksum text of uploads and tickets: the digest in URL-safe Base64 without padding, 43 characters.
std::string checksumText(const DigestBytes& digest);
std::string checksumOf(std::string_view bytes);
// 43 characters of URL-safe Base64 that decode to exactly 32 bytes.
bool validChecksum(std::string_view text);
// An entity tag for stored bytes: the first 16 bytes of their digest in hex, quoted.
std::string etagOf(const DigestBytes& digest);

}  // namespace kelto::sandbox
