#include "contracts/hash.h"

#include <gtest/gtest.h>

namespace kelto::contracts {
namespace {

// Expected digests are SHA-256 of hand-written canonical texts, computed outside this code.
TEST(RequestHash, HashesTheCanonicalForm) {
  constexpr std::string_view kAX = "1b56b73f04c544c1f66edaf241eb5c79adfc56f4141ff13afa173b4c2ad008c5";
  struct Case {
    std::string_view body;
    std::string_view digest;
  } cases[] = {
      // {"a":"\u003cx\u003e","b":1}
      {R"({"b":1,"a":"<x>"})", kAX},
      {R"({ "a" : "\u003cx>", "b" : 1 })", kAX},
      {"\n{\"b\":1,\"a\":\"<x>\"}\t", kAX},
      // {"n":1.50}: numbers keep their text
      {R"({"n":1.50})", "cc2502b0dcb47e2f236fb9aa2a83b13dbb185d1104c14b63f224520863bec784"},
      // {"a\u0000":[1e2,-0.0,true,false,null],"z":"é\nA/\u001f\u2028","é":1}: names sorted by their bytes,
      // escapes resolved and written again, non-ASCII as UTF-8
      {"{ \"z\" : \"\xC3\xA9\\n\\u0041\\/\\u001F\\u2028\" , \"\xC3\xA9\" : 1, \"a\\u0000\" : [1e2, -0.0, "
       "true, false, "
       "null] }",
       "7a5923b70caeae1fd41ae963762cc797ad6805d94a331986c8fc9d76254515ab"},
      // not JSON: the text itself
      {"not json {", "c3f07c17117dc1953b6b514cc4e816c00a33fb6cbbe66cbb31e5e22cd1a05fd0"},
      // {"a":2}: a repeated name keeps its last value, as a generic decoder would
      {R"({"a":1,"a":2})", "7e8059f495589fcd981232cc11d00b00da3802c01d688fa1cf1f6bed6e5bb33c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestHash(c.body), c.digest) << c.body;
}

TEST(Hex, HashesAndPrefixedIds) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(hexHash(hex32 + hex32));
  EXPECT_FALSE(hexHash(hex32 + hex32.substr(1)));
  EXPECT_FALSE(hexHash(hex32 + "0123456789ABCDEF0123456789abcdef"));
  EXPECT_TRUE(prefixedId("ast_" + hex32, "ast_"));
  EXPECT_FALSE(prefixedId("ast_" + hex32, "quo_"));
  EXPECT_FALSE(prefixedId("ast_" + hex32 + "0", "ast_"));
  EXPECT_FALSE(prefixedId("ast_" + hex32.substr(0, 31) + "g", "ast_"));
}

}  // namespace
}  // namespace kelto::contracts
