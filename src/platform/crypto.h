// Hashing, encoding and the cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::platform {

// The bytes as lower-case hex digits, two per byte.
std::string hex(std::string_view bytes);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of the bytes, raw.
std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 fed piece by piece, for data that is never held whole. Move-only; destruction frees it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher then starts over, empty.
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_ = nullptr;  // the library's digest context
};

// Unpadded URL-safe Base64.
std::string base64Url(std::string_view data);
// The bytes of unpadded URL-safe Base64 text; nullopt for any other character ("=" included) or for a
// length no encoding has.
std::optional<std::string> decodeBase64Url(std::string_view text);

// `n` bytes from the cryptographic random source; nullopt when it fails.
std::optional<std::string> randomBytes(std::size_t n);
// The same as 2n lower-case hex digits, for names no one can guess.
std::optional<std::string> randomHex(std::size_t n);

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot leave out.
void wipe(void* data, std::size_t size);

// Overwrites every byte of a text's buffer, past its end up to its capacity too (a short text leaves
// bytes there when it is moved from), then empties the text. The buffer itself stays with the text.
template <class Text>
void wipe(Text& text) {
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

}  // namespace kelto::platform
