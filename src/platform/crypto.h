// Hashing, encoding and the cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::platform {

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of the bytes, raw.
std::array<std::uint8_t, 32> sha256(std::string_view data);

// Unpadded URL-safe Base64.
std::string base64Url(std::string_view data);

// `n` bytes from the cryptographic random source; nullopt when it fails.
std::optional<std::string> randomBytes(std::size_t n);

}  // namespace kelto::platform
