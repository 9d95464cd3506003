/*
 * Computes HMAC-SHA256 from a plain SHA-256 and uses it to seal short texts. A sealed text is the
 * payload and its tag, each in URL-safe base64, joined by a dot. Opening decodes both halves,
 * computes the tag again under the same key and returns the payload only when the tags agree. The
 * payload is readable by whoever holds the text; only changes to it are detected.
 */
#include "mcp/seal.h"

#include "platform/crypto.h"

namespace kelto::mcp {

namespace {

constexpr std::size_t kBlock = 64;

std::string digest(std::string_view data) {
  const auto d = platform::sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  // A key of 131 bytes becomes its 32-byte digest, a key of 64 or fewer stays as it is; both are
  // then filled with zeros to 64.
  std::string k = key.size() > kBlock ? digest(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  platform::wipe(k);
  return digest(outer + digest(inner + std::string(data)));
}

std::optional<Seal> Seal::fresh() {
  auto key = platform::randomBytes(32);
  if (!key) return std::nullopt;
  return Seal(std::move(*key));
}

std::string Seal::close(std::string_view payload) const {
  return platform::base64Url(payload) + "." + platform::base64Url(hmacSha256(key_, payload));
}

std::optional<std::string> Seal::open(std::string_view sealed) const {
  // The base64url alphabet has no dot, so the first one ends the payload.
  const std::size_t dot = sealed.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = platform::decodeBase64Url(sealed.substr(0, dot));
  auto tag = platform::decodeBase64Url(sealed.substr(dot + 1));
  if (!payload || !tag) return std::nullopt;
  const std::string expected = hmacSha256(key_, *payload);
  // The loop below indexes both tags by the expected length, so a shorter one must be turned away
  // first.
  if (tag->size() != expected.size()) return std::nullopt;
  unsigned char diff = 0;  // compared in full, whatever differs first
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff = static_cast<unsigned char>(diff | ((*tag)[i] ^ expected[i]));
  }
  if (diff != 0) return std::nullopt;
  return payload;
}

}  // namespace kelto::mcp
