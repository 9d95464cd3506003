// Texts this server hands out and must get back unaltered (the request state of a price confirmation):
// HMAC-SHA256 under a key of this run, which neither the model nor the host ever sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelto::mcp {

// HMAC-SHA256 (RFC 2104) of `data` under `key`, raw.
std::string hmacSha256(std::string_view key, std::string_view data);

class Seal {
 public:
  explicit Seal(std::string key) : key_(std::move(key)) {}
  // A seal with a fresh random key; nullopt when the random source fails.
  static std::optional<Seal> fresh();

  // `payload` and its tag, as one URL-safe text.
  std::string close(std::string_view payload) const;
  // The payload of a text `close` made with this key; nullopt for anything else.
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  std::string key_;
};

}  // namespace kelto::mcp
