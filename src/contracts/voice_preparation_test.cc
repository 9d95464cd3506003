/*
 * Checks the decoding of voice preparation documents for new voices and for retrainings, the
 * writing back of a decoded request, and two text helpers. Small builders splice raw JSON
 * fragments into an otherwise legal document, so that a case can depart from a legal one in a
 * single place. The documents go through the decoders as bytes, and the tests look at whether a
 * request comes back, at the error, or at the decoded fields.
 */
#include "contracts/voice_preparation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contracts/text.h"
#include "json/writer.h"

namespace kelto::contracts {
namespace {

// An id that differs from this one in letter case alone is refused below.
const std::string kAsset = "ast_0123456789abcdef0123456789abcdef";

// A new-voice document around the raw JSON of its options (and, when given, of its whole asset).
std::string create(const std::string& options, const std::string& asset = "") {
  // The document begins with its brace and the asset member, so `insert(1, ...)` in a case puts
  // another member first without breaking the commas.
  return R"({"asset":)" + (asset.empty() ? R"({"id":")" + kAsset + R"(","versionId":"v1"})" : asset) +
         R"(,"modelId":"seed-icl-2.0","options":)" + options + "}";
}

// The generation is spliced in as raw JSON, so a case can pass a quoted string, null or a fraction
// as well as an integer.
std::string retrain(const std::string& generation) {
  return R"({"asset":{"id":")" + kAsset + R"(","versionId":"v1"},"expectedGeneration":)" + generation +
         R"(,"options":{"demoText":"你好世界"}})";
}

// Options with only a demo text.
std::string demo(const std::string& text) {
  // Nothing is escaped: a quote or a backslash in the text would change the JSON around it.
  return R"({"demoText":")" + text + "\"}";
}

// Repeats whole strings, since a character such as 字 takes three bytes and does not fit the
// std::string(count, char) form used for ASCII.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The two text limits count different things. The demo text is counted in characters: three
// Chinese characters are 9 bytes and still too short, while 300 of them, 900 bytes, pass. The text
// is counted in bytes: 6667 characters of three bytes make 20001 and fail.
TEST(VoicePreparationInput, AcceptsOnlyDocumentsOfExactShapeAndLegalValues) {
  struct Case {
    std::string label;
    std::string doc;
    bool ok;
  } cases[] = {
      {"demo text alone", create(R"({"demoText":"你好世界"})"), true},
      {"every option",
       create(R"({"demoText":"hello","disableVolumeNormalization":true,"enableAudioDenoise":false,)"
              R"("language":8,"text":""})"),
       true},
      {"demo text of 3 characters", create(R"({"demoText":"你好世"})"), false},
      {"demo text of 300 characters", create(demo(repeat("字", 300))), true},
      {"demo text of 301 characters", create(demo(repeat("字", 301))), false},
      {"demo text of four spaces", create(R"({"demoText":"    "})"), false},
      {"demo text of ideographic spaces", create(R"({"demoText":"\u3000\u3000\u3000\u3000"})"), false},
      {"text of 20000 bytes", create(R"({"demoText":"hello","text":")" + std::string(20000, 'a') + "\"}"),
       true},
      {"text of 20001 bytes", create(R"({"demoText":"hello","text":")" + std::string(20001, 'a') + "\"}"),
       false},
      {"text of 6667 three-byte characters",
       create(R"({"demoText":"hello","text":")" + repeat("字", 6667) + "\"}"), false},
      {"language 5", create(R"({"demoText":"hello","language":5})"), true},
      {"language 6", create(R"({"demoText":"hello","language":6})"), false},
      {"language 7", create(R"({"demoText":"hello","language":7})"), false},
      {"language -1", create(R"({"demoText":"hello","language":-1})"), false},
      {"language as a string", create(R"({"demoText":"hello","language":"5"})"), false},
      {"options without demo text", create(R"({"text":"hello"})"), false},
      {"option named Text", create(R"({"demoText":"hello","Text":"x"})"), false},
      {"unknown option", create(R"({"demoText":"hello","voice":"x"})"), false},
      {"null text", create(R"({"demoText":"hello","text":null})"), false},
      {"fourth top-level member", create(R"({"demoText":"hello"})").insert(1, R"("extra":1,)"), false},
      {"asset given twice", create(R"({"demoText":"hello"})").insert(1, R"("asset":{},)"), false},
      {"version id of 200 bytes",
       create(R"({"demoText":"hello"})",
              R"({"id":")" + kAsset + R"(","versionId":")" + std::string(200, 'v') + "\"}"),
       true},
      {"version id of 201 bytes",
       create(R"({"demoText":"hello"})",
              R"({"id":")" + kAsset + R"(","versionId":")" + std::string(201, 'v') + "\"}"),
       false},
      {"upper-case asset id",
       create(R"({"demoText":"hello"})", R"({"id":"ast_0123456789ABCDEF0123456789abcdef","versionId":"v"})"),
       false},
      {"asset with a third member",
       create(R"({"demoText":"hello"})", R"({"id":")" + kAsset + R"(","versionId":"v","size":1})"), false},
      {"another model",
       R"({"asset":{"id":")" + kAsset +
           R"(","versionId":"v1"},"modelId":"seed-icl-1.0","options":{"demoText":"hello"}})",
       false},
      {"a retraining document", retrain("1"), false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeVoiceCreateInput(c.doc);
    EXPECT_EQ(r.has_value(), c.ok) << c.label;
    if (!r) {
      // Whichever rule a document breaks, code and message are the same, so a caller cannot tell
      // from them which one it was.
      EXPECT_EQ(r.error().code, "INPUT_INVALID");
      EXPECT_EQ(r.error().message, "音色准备需要原素材版本和合法选项，不接受未知、重复或空字段");
    }
  }
}

// The spelling matters as well as the value: 2.0 equals a legal generation and is still refused.
TEST(VoicePreparationInput, RetrainingGenerationStaysBelowTheLargestSafeInteger) {
  struct Case {
    std::string generation;
    bool ok;
  } cases[] = {
      {"1", true},    {"9007199254740990", true}, {"0", false},    {"9007199254740991", false},
      {"2.0", false}, {"\"2\"", false},           {"null", false}, {"-3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeVoicePreparationInput(retrain(c.generation)).has_value(), c.ok) << c.generation;
  }
  // A new-voice document has `modelId` where a retraining needs `expectedGeneration`.
  EXPECT_FALSE(DecodeVoicePreparationInput(create(R"({"demoText":"hello"})")));
}

TEST(VoicePreparationInput, ReadsTheTypedRequestAndWritesItBackInOrder) {
  // The options come in another order than the one they are written in, so the output below shows
  // that the order is not taken from the input.
  const std::string doc =
      create(R"({"text":"<b>","language":3,"demoText":"hello world","enableAudioDenoise":true})");
  auto r = DecodeVoiceCreateInput(doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->asset.id, kAsset);
  EXPECT_EQ(r->options.language, 3);
  // This tests that the optional is empty, not that the option is false; an empty one is missing
  // from the output below.
  EXPECT_FALSE(r->options.disableVolumeNormalization);
  EXPECT_EQ(json::write(voiceCreateRequestValue(*r)),
            R"({"asset":{"id":")" + kAsset +
                R"(","versionId":"v1"},"modelId":"seed-icl-2.0","options":{"demoText":"hello world",)"
                R"("enableAudioDenoise":true,"language":3,"text":"\u003cb\u003e"}})");
}

TEST(VoicePreparationInput, RefusesOversizedAndMalformedBytesUnread) {
  std::string big = create(R"({"demoText":"hello","text":"")" + std::string("}"));
  // The spaces go in before the last brace, where JSON allows white space, so size alone makes the
  // document illegal: 262145 bytes.
  big.insert(big.size() - 1, std::string(kMaxVoicePreparation + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kMaxVoicePreparation + 1);
  EXPECT_FALSE(DecodeVoiceCreateInput(big));
  // The character before the last brace is one of the added spaces; without it the document has
  // exactly 262144 bytes and passes.
  big.erase(big.size() - 2, 1);
  EXPECT_TRUE(DecodeVoiceCreateInput(big));
  EXPECT_FALSE(DecodeVoiceCreateInput(""));
  EXPECT_FALSE(DecodeVoiceCreateInput(create(R"({"demoText":"he\xffllo"})")));
}

TEST(Text, CountsCharactersAndFindsBlankness) {
  // Eight bytes but four characters: two of three bytes each, a space and a letter.
  EXPECT_EQ(characterCount("你好 a"), 4u);
  EXPECT_FALSE(characterCount("\xed\xa0\x80"));  // a surrogate
  // The ideographic space and the no-break space count as blank along with the ASCII space and
  // tab.
  EXPECT_TRUE(blank(" \t\u3000\u00a0"));
  EXPECT_FALSE(blank(" x "));
}

}  // namespace
}  // namespace kelto::contracts
