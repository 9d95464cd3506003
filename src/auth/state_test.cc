/*
 * Pins the stored JSON form, the strict and lenient reading of it, and the generators and text
 * rules of a sign-in. The tests use literal text and fixed values, so a change to the stored
 * format shows up as a failed comparison. One shared sample state feeds both the encoding test and
 * the round trip, while tables of accepted and refused inputs cover the edges of decoding and of
 * the text rules.
 */
#include <regex>

#include <gtest/gtest.h>

#include "auth/state.h"
#include "platform/clock.h"

namespace kelto::auth {
namespace {

const std::string kTx = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kProof = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// The last three pending members stay empty, so the encoding test also shows that they are left
// out. The half second in the refresh expiry checks that fractions survive formatting and parsing.
State fullState() {
  State s;
  s.pending = Pending{kTx, kProof, "", "", ""};
  s.session = Session{"access", "refresh", *platform::parseRFC3339("2026-10-24T08:00:00Z"),
                      *platform::parseRFC3339("2026-11-24T08:00:00.5Z")};
  s.account = Account{"app-1", "id-1", "g-1"};
  return s;
}

TEST(State, EncodeWritesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(encodeState(State{}), R"({"version":1})");
  EXPECT_EQ(
      encodeState(fullState()),
      R"({"version":1,"pending":{"clientTransactionId":")" + kTx + R"(","claimProof":")" + kProof +
          R"("},"session":{"accessToken":"access","refreshToken":"refresh","expiresAt":"2026-10-24T08:00:00Z",)"
          R"("refreshExpiresAt":"2026-11-24T08:00:00.5Z"},"account":{"appId":"app-1","identityId":"id-1",)"
          R"("globalUserId":"g-1"}})");
  State s;
  // With all five members filled, the optional ones must appear too, and the last value shows that
  // the writer escapes <, & and >.
  s.pending = Pending{"c", "p", "t", "d", "<&>"};
  EXPECT_EQ(encodeState(s),
            R"({"version":1,"pending":{"clientTransactionId":"c","claimProof":"p","transactionId":"t",)"
            R"("deviceCode":"d","deliveryId":"\u003c\u0026\u003e"}})");
}

TEST(State, DecodeIsStrict) {
  const State full = fullState();
  const std::string text = encodeState(full);
  auto back = decodeState(text);
  ASSERT_TRUE(back);
  // State has no equality operator, so the round trip is compared as encoded text.
  EXPECT_EQ(encodeState(*back), text);

  struct Case {
    std::string_view text;
    bool ok;
  };
  // The accepted rows cover outer white space, names in other cases and null parts. The refused
  // ones cover unknown members at each level, wrong types (1.0 is not taken as an integer), a
  // badly formed time, and text that is not exactly one object.
  const Case cases[] = {
      {R"({"version":1})", true},
      {"  {\"version\":1}\n\t ", true},
      {R"({"VERSION":1,"Pending":{"CLIENTTRANSACTIONID":"c","claimproof":"p"}})", true},
      {R"({"version":1,"pending":null,"session":null,"account":null})", true},
      {R"({"version":1,"extra":true})", false},
      {R"({"version":1,"pending":{"clientTransactionId":"c","claimProof":"p","x":""}})", false},
      {R"({"version":1,"session":{"accessToken":"a","scope":""}})", false},
      {R"({"version":1,"account":{"appId":"a","name":""}})", false},
      {R"({"version":"1"})", false},
      {R"({"version":1.0})", false},
      {R"({"version":1,"session":"a"})", false},
      {R"({"version":1,"session":{"accessToken":7}})", false},
      {R"({"version":1,"session":{"expiresAt":"2026-10-24 08:00:00"}})", false},
      {R"({"version":1,"session":{"expiresAt":1}})", false},
      {R"({"version":1} x)", false},
      {R"({"version":1}{})", false},
      {R"([{"version":1}])", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeState(c.text).has_value(), c.ok) << c.text;

  auto noVersion = decodeState("{}");
  ASSERT_TRUE(noVersion);
  // Zero differs from the default of 1 in State, so a later version check can refuse such text.
  EXPECT_EQ(noVersion->version, 0) << "a missing version is not taken for the current one";
}

TEST(State, RecordsReadLenientlyOrStrictly) {
  // 16:00 at +08:00 is the same instant as 08:00Z, so the comparison below also checks that the
  // offset is applied. The unknown member separates the two modes.
  auto v = json::parse(
      R"({"ACCESSTOKEN":"a","refreshToken":"r","expiresAt":"2026-10-24T16:00:00+08:00","extra":1})");
  ASSERT_TRUE(v);
  auto s = readSession(*v, json::Mode::Lenient);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->accessToken, "a");
  EXPECT_EQ(s->expiresAt, platform::parseRFC3339("2026-10-24T08:00:00Z"));
  EXPECT_EQ(s->refreshExpiresAt, Time{}) << "missing times stay zero for the caller to judge";
  EXPECT_FALSE(readSession(*v, json::Mode::Strict));

  auto a = json::parse(R"({"appId":"x","identityId":"y","globalUserId":"z","more":[]})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(readAccount(*a, json::Mode::Lenient));
  EXPECT_FALSE(readAccount(*a, json::Mode::Strict));
  // Lenient reading forgives unknown members, not a value that is no object.
  EXPECT_FALSE(readAccount(json::Value::string("x"), json::Mode::Lenient));
}

TEST(State, GeneratedValues) {
  // The fixed 4 is the version digit, and [89ab] are the four digits that the variant bits 10
  // leave possible.
  const std::regex uuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = uuid(), b = uuid();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuidForm)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(identifier(*a));

  auto proof = randomProof();
  ASSERT_TRUE(proof);
  // 32 bytes are 256 bits, and at 6 bits per character they need 43 characters without padding.
  EXPECT_EQ(proof->size(), 43u);
  EXPECT_TRUE(token(*proof));
  EXPECT_NE(proof, randomProof());

  // The S256 example pair of RFC 7636.
  EXPECT_EQ(challenge(kProof), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(State, TextRules) {
  struct Case {
    std::string text;
    bool identifier, token;
  };
  // Each length limit is tried on both sides: 200 and 201 for identifiers, 16384 and 16385 for
  // tokens. The long token rows use '~' and '!', the two ends of the allowed range, and \x7f is
  // the first byte past it.
  const Case cases[] = {
      {"", false, false},
      {".", false, true},
      {"..", false, true},
      {"...", true, true},
      {"A-z_0.9", true, true},
      {std::string(200, 'a'), true, true},
      {std::string(201, 'a'), false, true},
      {std::string(16384, '~'), false, true},
      {std::string(16385, '!'), false, false},
      {"a b", false, false},
      {"a/b", false, true},
      {"a\x7f", false, false},
      {"\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    // Only the start of the text is printed, as some rows run to thousands of characters.
    EXPECT_EQ(identifier(c.text), c.identifier) << c.text.substr(0, 20);
    EXPECT_EQ(token(c.text), c.token) << c.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace kelto::auth
