/*
 * Checks the decoders and the id rule on literal JSON, without a client or a network. The helpers
 * build valid text, and most refusal cases add a single flaw to it, so that a failing case points
 * to one rule.
 */
#include "catalogue/client.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace kelto::catalogue {
namespace {

// The extra text goes after the last member and must begin with a comma. When it names a member
// already there, such as category, the text holds that name twice, with the value under test last.
std::string model(const std::string& id, const std::string& extra = "", bool executable = true) {
  // The schema has its names out of order and the numbers 1.50 and 1e2, so that its normalising
  // shows in the output.
  return R"({"billingUnits":["image"],"cancellation":"supported","capabilityVersion":"c1","category":"image",)"
         R"("examples":[],"executable":)" +
         std::string(executable ? "true" : "false") + R"(,"id":")" + id +
         R"(","name":"N","parameterSchema":{"b":{"max":1.50,"min":1e2},"a":[1,2]},"pricingStatus":"published",)"
         R"("promptNotes":[],"provider":"p","region":"r","status":"available","unverifiedReasons":[])" +
         extra + "}";
}

std::string catalog(const std::string& models, const std::string& status = "published") {
  return R"({"models":[)" + models + R"(],"publicationStatus":")" + status + R"(","version":"v1"})";
}

// The ids run from m0 to m(n-1) without repeats, so the 501 case can fail on size but not on a
// duplicate.
std::string many(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + model("m" + std::to_string(i));
  return s;
}

TEST(Decode, PrintsTheRecordInDeclaredOrder) {
  auto r = DecodeModel(model("m.1", R"(,"upstreamModelId":"up")"));
  ASSERT_TRUE(r);
  // Comparing the whole text pins the member order as well as the values: "a" now precedes "b",
  // 1.50 prints as 1.5 and 1e2 as 100.
  EXPECT_EQ(
      json::write(*r),
      R"({"billingUnits":["image"],"cancellation":"supported","capabilityVersion":"c1","category":"image",)"
      R"("examples":[],"executable":true,"id":"m.1","name":"N","parameterSchema":{"a":[1,2],"b":{"max":1.5,)"
      R"("min":100}},"pricingStatus":"published","promptNotes":[],"provider":"p","region":"r",)"
      R"("status":"available","unverifiedReasons":[],"upstreamModelId":"up"})");
  // A null upstream id is accepted and leaves no member behind, not even a null one.
  auto noUpstream = DecodeModel(model("m", R"(,"upstreamModelId":null)"));
  ASSERT_TRUE(noUpstream);
  EXPECT_EQ(json::write(*noUpstream).find("upstreamModelId"), std::string::npos);
}

TEST(Decode, CatalogueRules) {
  struct Case {
    std::string name, data;
    bool valid;
  };
  // Several cases come in pairs on either side of a rule: 500 and 501 models, equal ids and ids
  // differing in case, a draft with and without an executable model. The missing schema is written
  // out in full because model() includes one each time.
  const std::vector<Case> cases = {
      {"empty list", catalog(""), true},
      {"models missing", R"({"publicationStatus":"published","version":"v"})", false},
      {"models null", R"({"models":null,"publicationStatus":"published","version":"v"})", false},
      {"empty version", R"({"models":[],"publicationStatus":"published","version":""})", false},
      {"bad status", catalog("", "Published"), false},
      {"500 models", catalog(many(500)), true},
      {"501 models", catalog(many(501)), false},
      {"duplicate ids", catalog(model("a") + "," + model("a")), false},
      {"ids differing in case", catalog(model("a") + "," + model("A")), true},
      {"draft with executable", catalog(model("a"), "scope_draft"), false},
      {"draft without executable", catalog(model("a", "", false), "scope_draft"), true},
      {"unknown catalogue member", R"({"models":[],"publicationStatus":"published","version":"v","x":1})",
       false},
      {"unknown model member", catalog(model("a", R"(,"extra":1)")), false},
      {"member names without case", R"({"MODELS":[],"publicationstatus":"published","Version":"v"})", true},
      {"examples null", catalog(model("a", R"(,"examples":null)")), false},
      {"schema missing",
       catalog(R"({"billingUnits":[],"cancellation":"supported","capabilityVersion":"c",)"
               R"("category":"tts","examples":[],"executable":false,"id":"a","name":"n",)"
               R"("pricingStatus":"published","promptNotes":[],"provider":"","region":"",)"
               R"("status":"paused","unverifiedReasons":[]})"),
       false},
      {"schema not an object", catalog(model("a", R"(,"parameterSchema":[])")), false},
      {"schema number out of range", catalog(model("a", R"(,"parameterSchema":{"x":1e400})")), false},
      {"bad category", catalog(model("a", R"(,"category":"audio")")), false},
      {"bad cancellation", catalog(model("a", R"(,"cancellation":"")")), false},
      {"non-ASCII id", catalog(model("é")), false},
      {"id ..", catalog(model("..")), false},
      {"executable as text", catalog(model("a", R"(,"executable":"true")")), false},
      {"null entry", catalog("null"), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeCatalogue(c.data);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    // Each refusal must give the same code, message and flag, whether the text is not JSON or
    // breaks a catalogue rule. The true flag comes from the table's row for this code.
    if (!r) {
      EXPECT_EQ(r.error().code, "UPSTREAM_INVALID");
      EXPECT_EQ(r.error().message, "目录响应不符合当前协议");
      EXPECT_TRUE(r.error().retryable);
    }
  }
}

TEST(ValidModelID, Table) {
  // Between them these ids use each kind of character allowed: both letter cases, digits, "-", "."
  // and "_".
  for (auto id : {"a.b-c_D9", "abc-1.2_X"}) EXPECT_TRUE(validModelID(id)) << id;
  // The two lengths fix the limit as inclusive: 200 bytes pass and 201 do not.
  EXPECT_TRUE(validModelID(std::string(200, 'x')));
  EXPECT_FALSE(validModelID(std::string(201, 'x')));
  // "a/b" would add a path segment to the request, and the bytes of "é" lie outside the ASCII
  // ranges.
  for (auto id : {"", ".", "..", "a/b", "a b", "é"}) EXPECT_FALSE(validModelID(id)) << id;
}

}  // namespace
}  // namespace kelto::catalogue
