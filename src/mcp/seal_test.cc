/*
 * Checks the HMAC against published vectors and then that a seal opens its own text and refuses
 * altered, truncated or foreign ones. The helper prints raw digests as hex so that they can be
 * compared with the standard's text.
 */
#include "mcp/seal.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace kelto::mcp {
namespace {

std::string hex(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : raw) {
    // Made unsigned first: a negative char shifted right would give a negative index into the
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(Seal, HmacMatchesTheStandardsVectors) {
  // RFC 4231, test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // At 131 bytes this key exceeds the 64-byte block, so it takes the branch that hashes the key
  // first.
  EXPECT_EQ(
      hex(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Seal, OnlyWhatThisKeyClosedOpensUnaltered) {
  const Seal seal("a key of this run");
  const std::string sealed = seal.close(R"({"quote":"quo_1","key":"k"})");
  EXPECT_EQ(seal.open(sealed), R"({"quote":"quo_1","key":"k"})");

  const std::string other = Seal("another key").close(R"({"quote":"quo_1","key":"k"})");
  const std::string payloadOfOther = platform::base64Url(R"({"quote":"quo_2","key":"k"})");
  // Keeps the leading dot, so that payloadOfOther + tag is a well-formed text with a tag that
  // belongs to another payload.
  const std::string tag = sealed.substr(sealed.find('.'));
  // Another key's text, a swapped payload, a tag one character short and one too long, then texts
  // with a half or the dot missing.
  for (const std::string& forged :
       {other, payloadOfOther + tag, sealed.substr(0, sealed.size() - 1), sealed + "A", std::string(""),
        std::string("."), sealed.substr(0, sealed.find('.'))}) {
    EXPECT_FALSE(seal.open(forged)) << forged;
  }
}

}  // namespace
}  // namespace kelto::mcp
