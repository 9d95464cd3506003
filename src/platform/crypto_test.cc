/*
 * Checks the hashing, text encoding and random source declared in crypto.h through its public
 * functions alone, so the same expectations hold for each system's implementation. Fixed vectors
 * pin the digests and the Base64url text, while the incremental hasher is compared with the
 * one-call digest. Random output has no expected value, so its tests look at length, difference
 * and complete filling.
 */
#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace kelto::platform {
namespace {

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because a view made from the bare literal would stop at the NUL and hash
  // just "a".
  EXPECT_EQ(sha256Hex(std::string_view("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
      << "embedded NUL bytes are hashed";
  const auto raw = sha256("abc");
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(Crypto, Base64UrlUnpadded) {
  // RFC 4648 section 10 vectors without their padding.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard Base64
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64Url(in), out) << in;
    EXPECT_EQ(decodeBase64Url(out), std::string(in)) << out;
  }
  // In turn: padding, a length of 5, the two standard Base64 characters that the URL alphabet
  // replaces, and a space.
  for (const std::string_view bad : {"Zg==", "Zm9vY", "Zm+v", "Zm/v", "Zm9 v"}) {
    EXPECT_EQ(decodeBase64Url(bad), std::nullopt) << bad;
  }
}

TEST(Crypto, Sha256InPiecesEqualsWhole) {
  const std::string data(100000, 'x');
  Sha256 hasher;
  // Three full pieces and a last one of 1696 bytes, which substr cuts to what is left.
  for (std::size_t at = 0; at < data.size(); at += 32768)
    hasher.update(std::string_view(data).substr(at, 32768));
  EXPECT_EQ(hasher.finish(), sha256(data));
  EXPECT_EQ(hasher.finish(), sha256("")) << "finishing starts the hasher over";
}

TEST(Crypto, RandomBytes) {
  const auto a = randomBytes(32);
  const auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0), std::string());
  // A request larger than the system hands out in one call is filled to the end.
  const auto big = randomBytes(1 << 20);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), std::size_t{1} << 20);
  // The buffer starts as zeros, so a fill that stopped early would leave a zero tail.
  EXPECT_NE(big->substr(big->size() - 32), std::string(32, '\0'));
}

}  // namespace
}  // namespace kelto::platform
