/*
 * Tests the strict reader and the encoder of quote requests. Most cases start from one valid
 * Request, change a single member through set or drop, and pass the resulting text to
 * DecodeQuoteInput, so a wrong outcome points to one rule. The other tests cover the error record,
 * the size limit, the kept options text, and the exact bytes that EncodeQuoteInput writes, which
 * are also read back.
 */
#include "contracts/quote.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::contracts {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";
// Built from kHex, so it must stay below it: objects in one file are initialised in order of
// definition.
const std::string kAsset = "ast_" + kHex;

std::string asset(const std::string& id, const std::string& version) {
  // Both arguments go in without escaping, so a quote or backslash in them would change the JSON
  // around them.
  return R"({"id":")" + id + R"(","versionId":")" + version + R"("})";
}

// A quote request as members with raw JSON values, valid until changed.
struct Request {
  // String values carry their own quotes, which lets a case supply a number, null or broken bytes
  // instead. A list of pairs keeps the order and can hold both prompt and Prompt as separate
  // names.
  std::vector<std::pair<std::string, std::string>> members = {
      {"modelId", R"("img-1")"}, {"prompt", R"("a cat")"},     {"options", R"({"size":"1K"})"},
      {"assets", "[]"},          {"budgetPoints", R"("100")"},
  };

  // Changes a copy, so the shared base stays valid for the next row. A known name is replaced in
  // place and a new one goes to the end, so set cannot produce a repeated member.
  Request set(const std::string& name, std::string raw) const {
    Request r = *this;
    for (auto& m : r.members) {
      if (m.first == name) {
        m.second = std::move(raw);
        return r;
      }
    }
    r.members.emplace_back(name, std::move(raw));
    return r;
  }
  Request drop(const std::string& name) const {
    Request r = *this;
    std::erase_if(r.members, [&](const auto& m) { return m.first == name; });
    return r;
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [name, raw] : members) {
      // A length above 1 means that a member already follows the opening brace, so a comma is due.
      if (out.size() > 1) out += ",";
      out += "\"" + name + "\":" + raw;
    }
    return out + "}";
  }
};

std::string assets(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    std::string id = kAsset;
    // The last two digits of the id become i in decimal, so item 10 ends in "10". Ids stay
    // distinct for n up to 100, and the reader's repeat rule cannot spoil the count cases.
    id[id.size() - 2] = static_cast<char>('0' + i / 10);
    id[id.size() - 1] = static_cast<char>('0' + i % 10);
    out += asset(id, "v1");
  }
  return out + "]";
}

TEST(DecodeQuoteInput, AppliesEveryRule) {
  const Request base;
  // Stops right after the colon, so each voice case adds its own generation and the closing brace.
  const std::string voice = R"({"id":"voc_)" + kHex + R"(","generation":)";
  // Limits are tested in pairs, at the last accepted size and one past it. In the options rows
  // {"k":" and "} take 8 bytes, so 16376 letters make exactly 16384 and pass, and 16377 make 16385
  // and fail. The budget rows do the same with 63 and 64 zeros before a final 1. The repeated
  // prompt is spliced in before the last brace, because set would replace the first one.
  struct Case {
    std::string label;
    std::string text;
    bool ok;
  } cases[] = {
      {"valid", base.text(), true},
      {"voice null", base.set("voice", "null").text(), false},
      {"Prompt for prompt", base.drop("prompt").set("Prompt", R"("x")").text(), false},
      {"unlisted member", base.set("seed", "1").text(), false},
      {"repeated member", base.text().substr(0, base.text().size() - 1) + R"(,"prompt":"y"})", false},
      {"member null", base.set("prompt", "null").text(), false},
      {"not an object", "[]", false},
      {"trailing value", base.text() + " {}", false},
      {"invalid UTF-8", base.set("prompt", "\"\xFF\"").text(), false},
      // budgetPoints
      {"budget 0", base.set("budgetPoints", R"("0")").text(), false},
      {"budget 0.000", base.set("budgetPoints", R"("0.000")").text(), false},
      {"budget number", base.set("budgetPoints", "100").text(), false},
      {"budget 0.5", base.set("budgetPoints", R"("0.5")").text(), true},
      {"budget 007", base.set("budgetPoints", R"("007")").text(), true},
      {"budget 18 decimals", base.set("budgetPoints", R"("1.000000000000000001")").text(), true},
      {"budget 19 decimals", base.set("budgetPoints", R"("1.0000000000000000001")").text(), false},
      {"budget 64 chars", base.set("budgetPoints", "\"" + std::string(63, '0') + "1\"").text(), true},
      {"budget 65 chars", base.set("budgetPoints", "\"" + std::string(64, '0') + "1\"").text(), false},
      {"budget sign", base.set("budgetPoints", R"("+1")").text(), false},
      // modelId and sizes
      {"model pattern", base.set("modelId", R"("-m")").text(), false},
      {"model 200", base.set("modelId", "\"m" + std::string(199, '.') + "\"").text(), true},
      {"model 201", base.set("modelId", "\"m" + std::string(200, '.') + "\"").text(), false},
      {"prompt empty", base.set("prompt", R"("")").text(), true},
      {"prompt 20000", base.set("prompt", "\"" + std::string(20000, 'x') + "\"").text(), true},
      {"prompt 20001", base.set("prompt", "\"" + std::string(20001, 'x') + "\"").text(), false},
      {"options 16384", base.set("options", R"({"k":")" + std::string(16376, 'x') + "\"}").text(), true},
      {"options 16385", base.set("options", R"({"k":")" + std::string(16377, 'x') + "\"}").text(), false},
      // options
      {"options array", base.set("options", "[]").text(), false},
      {"options repeat nested", base.set("options", R"({"o":{"a":1,"a":2}})").text(), false},
      {"options same name at two levels", base.set("options", R"({"a":{"a":1}})").text(), true},
      // assets
      {"assets missing", base.drop("assets").text(), false},
      {"assets null", base.set("assets", "null").text(), false},
      {"assets object", base.set("assets", "{}").text(), false},
      {"ten assets", base.set("assets", assets(10)).text(), true},
      {"eleven assets", base.set("assets", assets(11)).text(), false},
      {"same id twice",
       base.set("assets", "[" + asset(kAsset, "v1") + "," + asset(kAsset, "v2") + "]").text(), false},
      {"third member ID",
       base.set("assets", R"([{"id":")" + kAsset + R"(","versionId":"v1","ID":")" + kAsset + R"("}])").text(),
       false},
      {"asset member case", base.set("assets", R"([{"ID":")" + kAsset + R"(","versionId":"v1"}])").text(),
       false},
      {"asset null", base.set("assets", "[null]").text(), false},
      {"asset id upper hex",
       base.set("assets", "[" + asset("ast_" + std::string(32, 'A'), "v1") + "]").text(), false},
      {"asset version empty", base.set("assets", "[" + asset(kAsset, "") + "]").text(), false},
      {"asset version 200", base.set("assets", "[" + asset(kAsset, std::string(200, 'v')) + "]").text(),
       true},
      {"asset version 201", base.set("assets", "[" + asset(kAsset, std::string(201, 'v')) + "]").text(),
       false},
      // voice
      {"voice 1", base.set("voice", voice + "1}").text(), true},
      {"voice 2^53-1", base.set("voice", voice + "9007199254740991}").text(), true},
      {"voice 0", base.set("voice", voice + "0}").text(), false},
      {"voice -1", base.set("voice", voice + "-1}").text(), false},
      {"voice 2^53", base.set("voice", voice + "9007199254740992}").text(), false},
      {"voice 3.5", base.set("voice", voice + "3.5}").text(), false},
      {"voice 1e2", base.set("voice", voice + "1e2}").text(), false},
      {"voice string generation", base.set("voice", voice + "\"3\"}").text(), false},
      {"voice id empty", base.set("voice", R"({"id":"","generation":1})").text(), false},
      {"voice extra member", base.set("voice", voice + R"(1,"x":1})").text(), false},
      {"voice missing generation", base.set("voice", R"({"id":"voc_1"})").text(), false},
  };
  // EXPECT lets the remaining rows run after a failure, and the label tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(DecodeQuoteInput(c.text).has_value(), c.ok) << c.label;
}

TEST(DecodeQuoteInput, OneErrorForEveryRule) {
  // The table above checks success or failure alone; here one broken rule stands in for the rest
  // to fix the whole error record.
  auto r = DecodeQuoteInput(Request().set("seed", "1").text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INPUT_INVALID");
  EXPECT_EQ(r.error().message,
            "报价输入须包含 modelId、prompt、options、assets 和正数 budgetPoints，且不含重复或未知字段");
  EXPECT_FALSE(r.error().retryable);
  EXPECT_TRUE(r.error().requestId.empty());
}

TEST(DecodeQuoteInput, SizeLimitCountsTheWholeText) {
  std::string text = Request().text();
  // Trailing spaces change no member, so the text reaches exactly 262144 bytes and is still valid.
  // The one space added below then fails on size alone.
  text.resize(kMaxQuoteInput, ' ');
  EXPECT_TRUE(DecodeQuoteInput(text));
  text += ' ';
  EXPECT_FALSE(DecodeQuoteInput(text));
  EXPECT_FALSE(DecodeQuoteInput(""));
}

TEST(DecodeQuoteInput, KeepsTheOptionsTextAsGiven) {
  const std::string options = R"({ "b" : 1.50, "a" : "\u0041" })";
  // voice gives generation before id, the reverse of the table's cases, so both member orders are
  // covered.
  auto r = DecodeQuoteInput(Request()
                                .set("options", options)
                                .set("assets", "[" + asset(kAsset, "v9") + "]")
                                .set("voice", R"({"generation":3,"id":"voc_1"})")
                                .text());
  // ASSERT, because the lines below dereference r; the size check protects assets[0] in the same
  // way.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->options, options);
  EXPECT_EQ(r->modelId, "img-1");
  EXPECT_EQ(r->prompt, "a cat");
  EXPECT_EQ(r->budgetPoints, "100");
  ASSERT_EQ(r->assets.size(), 1u);
  EXPECT_EQ(r->assets[0].id, kAsset);
  EXPECT_EQ(r->assets[0].versionId, "v9");
  ASSERT_TRUE(r->voice);
  EXPECT_EQ(r->voice->generation, 3);
  EXPECT_EQ(r->voice->id, "voc_1");
}

TEST(EncodeQuoteInput, CompactInFieldOrder) {
  QuoteCreateRequest r;
  r.assets = {{kAsset, "v1"}};
  r.budgetPoints = "1.5";
  r.modelId = "seed-icl-2.0";
  r.options = "{ \"b\" : [1.0, \"<\\u0041>\"],\n \"a\" : \"x y\" }";
  r.prompt = "say \"hi\" & <bye>";
  // Positional values follow the field order of InputVoice, generation and then id.
  r.voice = InputVoice{7, "voc_" + kHex};
  const std::string want =
      R"({"assets":[{"id":")" + kAsset +
      R"(","versionId":"v1"}],"budgetPoints":"1.5","modelId":"seed-icl-2.0",)"
      R"("options":{"b":[1.0,"\u003c\u0041\u003e"],"a":"x y"},)"
      R"("prompt":"say \"hi\" \u0026 \u003cbye\u003e","voice":{"generation":7,"id":"voc_)" +
      kHex + R"("}})";
  EXPECT_EQ(EncodeQuoteInput(r), want);
  // What the encoder writes must also pass the strict reader, so member names and limits agree in
  // both directions.
  ASSERT_TRUE(DecodeQuoteInput(want));

  // An absent voice leaves no member behind, while empty assets are still written as [].
  r.voice.reset();
  r.assets.clear();
  r.options = "{}";
  EXPECT_EQ(EncodeQuoteInput(r),
            R"({"assets":[],"budgetPoints":"1.5","modelId":"seed-icl-2.0","options":{},"prompt":)"
            R"("say \"hi\" \u0026 \u003cbye\u003e"})");

  // Neither text is one JSON value: the first ends inside an object, the second holds two.
  r.options = "{\"a\":1";
  EXPECT_FALSE(EncodeQuoteInput(r));
  r.options = "{} {}";
  EXPECT_FALSE(EncodeQuoteInput(r));
}

}  // namespace
}  // namespace kelto::contracts
