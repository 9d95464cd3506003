// What the cryptographic pieces share on every system: hex and Base64url text, random names.
#include "platform/crypto.h"

namespace kelto::platform {

// Converts bytes to and from text with small lookup tables and bit shifts; the digest and the
// random bytes come from sha256 and randomBytes, which each system implements. sha256Hex and
// randomHex pass those raw bytes through hex, and decodeBase64Url reads back what base64Url
// writes.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index before the table.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  const auto digest = sha256(data);
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string base64Url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, though only 6 are written.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing low bits count as zero: "f" (0x66) gives 25 and 32, so "Zg".
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    if (rest == 2) out += kAlphabet[v >> 6 & 0x3f];
  }
  return out;
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  // One character beyond whole groups carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits already written out shift off the top unmasked; at most 12 still matter. "Zg" reaches
    // 1632 with 12 held, and 1632 >> 4 is 0x66.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>(bits >> held & 0xff);
    }
  }
  return out;
}

std::optional<std::string> randomHex(std::size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return std::nullopt;
  return hex(*bytes);
}

}  // namespace kelto::platform
