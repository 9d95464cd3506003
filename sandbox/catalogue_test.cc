/*
 * Tests the catalogue rules on the built-in catalogue and on small ones put together as text. The
 * built-in one must pass and also use every permitted category and status, so that clients can
 * meet each of them. The refusal cases start from one valid record, kModel, and damage it by text
 * replacement through replaced and catalogueWith before handing it to Catalogue::load. Two more
 * tests call catalogueProblem, draftOf and validModelId directly.
 */
#include "catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace kelto::sandbox {
namespace {

// Returns nullptr for a missing member. Most callers dereference at once, which holds because
// catalogueProblem or modelProblem has been expected to pass on the same value.
const json::Value* field(const json::Value& object, std::string_view name) {
  for (const auto& m : object.members()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

TEST(Catalogue, BuiltInKeepsEveryRuleAndCoversEveryValue) {
  auto catalogue = Catalogue::builtIn();
  ASSERT_TRUE(catalogue) << catalogue.error();
  // Parses the text that would be served, so the check below also covers what json::write made of
  // the catalogue.
  auto published = json::parse(catalogue->listJson(false));
  ASSERT_TRUE(published);
  EXPECT_EQ(catalogueProblem(*published), std::nullopt);

  std::map<std::string, int> perCategory;
  std::set<std::string> statuses, pricing, cancellation;
  int withUpstream = 0, executable = 0;
  for (const auto& model : field(*published, "models")->items()) {
    ++perCategory[field(model, "category")->text()];
    statuses.insert(field(model, "status")->text());
    pricing.insert(field(model, "pricingStatus")->text());
    cancellation.insert(field(model, "cancellation")->text());
    withUpstream += field(model, "upstreamModelId") != nullptr ? 1 : 0;
    executable += field(model, "executable")->asBool() ? 1 : 0;
  }
  // operator[] yields 0 for a category with no model, so a gap shows up as a failed expectation
  // that names the category.
  for (const char* category : {"tts", "image", "video", "voice_clone"})
    EXPECT_GE(perCategory[category], 3) << category;
  // These counts equal the lengths of the lists in catalogue.cc. Values outside the lists are
  // refused there, so reaching 3, 3 and 4 means each permitted value occurs. Adding a value to a
  // list needs a built-in model that uses it and a new count here.
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(pricing.size(), 3u);
  EXPECT_EQ(cancellation.size(), 4u);
  // Together with the next line this asks for models with and without an upstream id, so both
  // branches of the fallback in load are taken.
  EXPECT_GT(withUpstream, 0);
  EXPECT_LT(withUpstream, static_cast<int>(field(*published, "models")->items().size()));
  // Without an executable model in the published form, the draft test below would pass even if
  // draftOf cleared nothing.
  EXPECT_GT(executable, 0);

  const std::string* seed = catalogue->modelJson(false, "seed-icl-2.0");
  ASSERT_NE(seed, nullptr);
  auto seedModel = json::parse(*seed);
  ASSERT_TRUE(seedModel);
  EXPECT_EQ(modelProblem(*seedModel), std::nullopt);
  EXPECT_EQ(field(*seedModel, "category")->text(), "voice_clone");
  EXPECT_EQ(catalogue->modelJson(false, "SEED-ICL-2.0"), nullptr);
}

TEST(Catalogue, DraftFormHasNoExecutableModel) {
  auto catalogue = Catalogue::builtIn();
  ASSERT_TRUE(catalogue);
  auto draft = json::parse(catalogue->listJson(true));
  ASSERT_TRUE(draft);
  EXPECT_EQ(catalogueProblem(*draft), std::nullopt);
  EXPECT_EQ(field(*draft, "publicationStatus")->text(), "scope_draft");
  for (const auto& model : field(*draft, "models")->items())
    EXPECT_FALSE(field(model, "executable")->asBool());
  // The text of a single model is stored apart from the list, so it is checked apart.
  auto seed = json::parse(*catalogue->modelJson(true, "seed-icl-2.0"));
  ASSERT_TRUE(seed);
  EXPECT_FALSE(field(*seed, "executable")->asBool());
}

// One valid model; each case below breaks one rule of it.
const std::string kModel =
    R"({"billingUnits":[],"cancellation":"supported","capabilityVersion":"1","category":"tts","examples":[],)"
    R"("executable":true,"id":"m-1","name":"M","parameterSchema":{},"pricingStatus":"published","promptNotes":[],)"
    R"("provider":"","region":"","status":"available","unverifiedReasons":[]})";

// models is raw JSON text, zero or more records joined by commas. An empty string gives
// {"models":[],"publicationStatus":"published","version":"1"}.
std::string catalogueWith(const std::string& models, const std::string& status = "published") {
  return R"({"models":[)" + models + R"(],"publicationStatus":")" + status + R"(","version":"1"})";
}

// Changes the first match only. A pattern that is not found fails the test with its text, and
// text.replace then throws std::out_of_range, so a mistyped case cannot slip by unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(Catalogue, RefusesEveryBrokenRule) {
  // The undamaged texts must load first, or the refusals below would prove nothing. An empty model
  // list is valid.
  ASSERT_TRUE(Catalogue::load(catalogueWith(kModel)));
  ASSERT_TRUE(Catalogue::load(catalogueWith("")));
  // "[]}" occurs only at the end of kModel, so the new member lands in last place, where the order
  // rule wants it.
  ASSERT_TRUE(Catalogue::load(catalogueWith(replaced(kModel, "[]}", R"([],"upstreamModelId":"u"})"))));

  std::string other = replaced(kModel, R"("id":"m-1")", R"("id":"M-1")");
  std::string many;
  // Makes 501 records, one over the limit, with ids m0 to m500 all different, so that the count
  // alone is at fault.
  for (int i = 0; i < 501; ++i) {
    many += (i > 0 ? "," : "") + replaced(kModel, R"("id":"m-1")", "\"id\":\"m" + std::to_string(i) + "\"");
  }
  ASSERT_TRUE(Catalogue::load(catalogueWith(kModel + "," + other)));  // ids differ in case only

  // The loop below looks only for a refusal, not for its message. A new entry should therefore be
  // valid apart from the rule it is there for.
  const std::vector<std::string> broken = {
      "not json",
      R"({"publicationStatus":"published","models":[],"version":"1"})",
      replaced(catalogueWith(""), R"("version":"1")", R"("version":"")"),
      replaced(catalogueWith(""), R"([],"pub)", R"(null,"pub)"),
      catalogueWith(kModel, "draft"),
      catalogueWith(kModel, "scope_draft"),  // the file holds the published form
      catalogueWith(kModel + "," + kModel),
      catalogueWith(many),
      catalogueWith(replaced(kModel, R"("id":"m-1")", R"("id":"..")")),
      catalogueWith(replaced(kModel, R"("id":"m-1")", R"("id":"a/b")")),
      catalogueWith(replaced(kModel, R"("name":"M")", R"("name":"")")),
      catalogueWith(replaced(kModel, R"("category":"tts")", R"("category":"TTS")")),
      catalogueWith(replaced(kModel, R"("status":"available")", R"("status":"")")),
      catalogueWith(replaced(kModel, R"("pricingStatus":"published")", R"("pricingStatus":"free")")),
      catalogueWith(replaced(kModel, R"("cancellation":"supported")", R"("cancellation":"never")")),
      catalogueWith(replaced(kModel, R"("examples":[])", R"("examples":null)")),
      catalogueWith(replaced(kModel, R"("promptNotes":[])", R"("promptNotes":[1])")),
      catalogueWith(replaced(kModel, R"("parameterSchema":{},)", "")),
      catalogueWith(replaced(kModel, R"("capabilityVersion":"1")", R"("capabilityVersion":"")")),
      catalogueWith(replaced(kModel, R"("executable":true)", R"("executable":"yes")")),
      catalogueWith(replaced(kModel, "[]}", R"([],"extra":1})")),
      catalogueWith(replaced(kModel, "[]}", R"([],"upstreamModelId":null})")),
      // members out of order
      catalogueWith(replaced(replaced(kModel, R"("billingUnits":[],)", ""), R"("executable")",
                             R"("billingUnits":[],"executable")")),
  };
  // The cut to 300 characters keeps the 501-model text from flooding the output.
  for (const auto& text : broken) EXPECT_FALSE(Catalogue::load(text)) << text.substr(0, 300);
}

TEST(Catalogue, DraftWithAnExecutableModelIsInvalid) {
  // Goes through json::parse and catalogueProblem because load turns away any catalogue that is
  // not in the published form.
  auto draft = json::parse(catalogueWith(kModel, "scope_draft"));
  ASSERT_TRUE(draft);
  EXPECT_NE(catalogueProblem(*draft), std::nullopt);
  // draftOf also takes a catalogue that is already a draft: the status stays the same and
  // executable becomes false.
  EXPECT_EQ(catalogueProblem(draftOf(*draft)), std::nullopt);
}

TEST(Catalogue, ModelIdRule) {
  EXPECT_TRUE(validModelId("a.b-c_D9"));
  // 200 bytes is the longest id allowed, and 201 below is the first length refused.
  EXPECT_TRUE(validModelId(std::string(200, 'a')));
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string(201, 'a'),
                         std::string("a b"), std::string("é")}) {
    EXPECT_FALSE(validModelId(id)) << id;
  }
}

}  // namespace
}  // namespace kelto::sandbox
