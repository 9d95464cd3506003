/*
 * Tests quote handling in layers: value rules, strict decoding, raw billing JSON checks, the match
 * between quote and request, and the client's exchange with a scripted server. The quote tables
 * start from sample() or its written text and edit a copy, so a wrong result points at the rule
 * the row names. Helpers keep the estimate equal to the lines' sum. The client tests share a
 * fixture with a fake clock, from which answers take their expiry.
 */
#include "tasks/quotes.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "contracts/hash.h"
#include "json/writer.h"
#include "tasks/client.h"
#include "tasks/fakes.h"

namespace kelto::tasks {
namespace {

using contracts::ExactAmount;
using contracts::Quote;
using contracts::QuoteLine;
using contracts::Rational;

const std::string kHex = "0123456789abcdef0123456789abcdef";

ExactAmount amount(const Rational& r) {
  // The fields are filled by position, denominator first. The fraction is in lowest terms, so
  // 120/100 becomes denominator "5" and numerator "6".
  return {boost::multiprecision::denominator(r).str(), boost::multiprecision::numerator(r).str()};
}

// A line priced at `points`, with its yuan at 100 points each.
QuoteLine line(std::string rate, std::string unit, std::string quantity, const Rational& points) {
  // The values follow the order of QuoteLine's members, not of the parameters. Three of them are
  // strings, so a swap would still compile. At 120 points the yuan become 6/5.
  return {amount(points), std::move(quantity), std::move(rate), amount(points / 100), std::move(unit)};
}

QuoteLine withSale(QuoteLine l, const Rational& sale) {
  // Replaces the yuan that line() derived, to break the price ratio: 2 points for 1/100 yuan would
  // be 200 points per yuan.
  l.saleCNY = amount(sale);
  return l;
}

// Sets the estimate to the lines' sum.
Quote balanced(Quote q) {
  // The sum is an exact fraction, so thirds bring no rounding. Each line's points must be
  // readable, since exactAmount's result is dereferenced directly. Without lines the estimate is
  // 0.
  Rational sum = 0;
  for (const auto& l : q.lines) sum += *contracts::exactAmount(l.points);
  q.estimatedPoints = amount(sum);
  return q;
}

// Passes validQuote as it stands. Its line costs 100 points, exactly the budget, so a valid case
// that costs more must raise the budget too. Other tests search the written text for these
// literals, the expiry with its offset included, so a change here must be carried over to them.
Quote sample() {
  Quote q;
  q.budgetPoints = "100";
  q.capabilityVersion = "cap-3";
  q.connectionVersion = "conn-2";
  q.expiresAt = *contracts::parseTimestamp("2026-10-24T08:15:00+08:00");
  q.id = "quo_" + kHex;
  q.lines = {line("r1", "image", "1", 100)};
  q.modelId = "img-1";
  q.policyVersion = "pol-1";
  q.priceHash = kHex + kHex;
  q.priceVersion = "price-9";
  q.requestHash = kHex + kHex;
  q.upstreamModelId = "up-img-1";
  return balanced(q);
}

// Replaces the lines and sets the estimate to their sum.
void setLines(Quote& q, std::vector<QuoteLine> lines) {
  q.lines = std::move(lines);
  q = balanced(std::move(q));
}

// Each line has its own rate id, because a repeated one is refused, and costs 1 point. Sixty-five
// lines thus cost 65 of the 100 points allowed, and the count alone decides.
std::vector<QuoteLine> manyLines(int n) {
  std::vector<QuoteLine> out;
  for (int i = 0; i < n; ++i) out.push_back(line("r" + std::to_string(i), "image", "1", 1));
  return out;
}

TEST(ValidQuote, AppliesEveryValueRule) {
  const auto chars = [](std::string quantity) { return line("chars", "character", quantity, 120); };
  const auto slot = [](std::string quantity) { return line("slot", "voice_slot", quantity, 100); };
  // Personal-voice synthesis with the given lines.
  const auto voice = [](std::vector<QuoteLine> lines) {
    // The lines are captured by value because the returned edit runs after the argument is gone.
    // The budget rises to 1000 since characters and a slot cost 120 + 100 = 220 points, and the
    // sample's 100 would hide the voice rules.
    return [lines](Quote& q) {
      q.modelId = "seed-icl-2.0";
      q.budgetPoints = "1000";
      setLines(q, lines);
    };
  };
  // Edits through setLines keep the estimate in step; those that assign to lines[0] leave it at
  // 100. The row with 1/3 relies on that: its line costs 100 1/3 against an estimate of 100. The
  // 65-character budget is 62 zeros and then 100, so its value is fine and its length decides.
  struct Case {
    std::string label;
    std::function<void(Quote&)> edit;
    bool ok;
  } cases[] = {
      {"sample", [](Quote&) {}, true},
      {"quote id", [](Quote& q) { q.id = "quo_" + kHex.substr(1); }, false},
      {"price hash upper", [](Quote& q) { q.priceHash = std::string(64, 'A'); }, false},
      {"request hash short", [](Quote& q) { q.requestHash.pop_back(); }, false},
      {"empty version", [](Quote& q) { q.policyVersion.clear(); }, false},
      {"empty upstream model", [](Quote& q) { q.upstreamModelId.clear(); }, false},
      {"zero expiry", [](Quote& q) { q.expiresAt = {}; }, false},
      {"no lines", [](Quote& q) { setLines(q, {}); }, false},
      {"64 lines", [](Quote& q) { setLines(q, manyLines(64)); }, true},
      {"65 lines", [](Quote& q) { setLines(q, manyLines(65)); }, false},
      {"budget 0.0",
       [](Quote& q) {
         // With a free line the estimate is 0 and does not exceed the budget, so the refusal comes
         // from the zero budget itself.
         q.budgetPoints = "0.0";
         setLines(q, {line("r", "u", "1", 0)});
       },
       false},
      {"budget not decimal", [](Quote& q) { q.budgetPoints = "1e2"; }, false},
      {"budget 65 chars", [](Quote& q) { q.budgetPoints = std::string(62, '0') + "100"; }, false},
      {"estimate 201/2 over budget 100",
       [](Quote& q) { setLines(q, {line("r", "u", "1", Rational(201, 2))}); }, false},
      {"estimate unreadable", [](Quote& q) { q.estimatedPoints.denominator = "0"; }, false},
      {"lines 1/3 above the estimate",
       [](Quote& q) { q.lines[0] = line("r1", "u", "1", 100 + Rational(1, 3)); }, false},
      {"two lines",
       [](Quote& q) {
         setLines(q, {line("a", "u", "1", 50), line("b", "u", "1", 50)});
       },
       true},
      {"same rate twice",
       [](Quote& q) {
         setLines(q, {line("a", "u", "1", 50), line("a", "u", "2", 50)});
       },
       false},
      {"1 point for 0.01 yuan", [](Quote& q) { setLines(q, {line("r", "u", "1", 1)}); }, true},
      {"2 points for 0.01 yuan",
       [](Quote& q) { setLines(q, {withSale(line("r", "u", "1", 2), Rational(1, 100))}); }, false},
      {"sale unreadable", [](Quote& q) { q.lines[0].saleCNY.numerator = "1.0"; }, false},
      {"quantity 19 decimals", [](Quote& q) { q.lines[0].quantity = "1.0000000000000000001"; }, false},
      {"empty unit", [](Quote& q) { q.lines[0].unit.clear(); }, false},
      {"empty rate", [](Quote& q) { q.lines[0].rateId.clear(); }, false},
      {"voice characters and slot", voice({chars("120"), slot("1")}), true},
      {"voice characters only", voice({chars("120")}), true},
      {"voice fractional characters", voice({chars("120.5"), slot("1")}), false},
      {"voice zero characters", voice({chars("0")}), false},
      {"voice two character lines", voice({chars("120"), line("chars-2", "character", "5", 5)}), false},
      {"voice two slot lines", voice({chars("120"), slot("1"), line("slot-2", "voice_slot", "1", 5)}), false},
      {"voice slot of 2", voice({chars("120"), slot("2")}), false},
      {"voice third unit", voice({chars("120"), line("x", "second", "1", 1)}), false},
      {"voice slot only", voice({slot("1")}), false},
  };
  for (const auto& c : cases) {
    Quote q = sample();
    c.edit(q);
    EXPECT_EQ(validQuote(q), c.ok) << c.label;
  }
}

// Member order and tight spacing matter here: some edits look for an opening brace directly
// followed by "budgetPoints", which matches while that member comes first.
std::string sampleText() {
  return json::write(contracts::quoteValue(sample()));
}

// The sample's text with `from` replaced once by `to`.
std::string edited(std::string_view from, std::string_view to) {
  std::string s = sampleText();
  // Where several amounts contain the same piece, the first one changes. If the piece is missing,
  // the check fails here, so a renamed member cannot let a refusal test pass unnoticed.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeQuote, AcceptsTheQuoteOrItsEnvelope) {
  const std::string text = sampleText();
  // All three spellings must read alike. Writing the result again has to give the same text, which
  // also shows that the expiry keeps its +08:00 offset.
  for (const std::string& input : {text, "{\"data\":" + text + "}\n", " { \"data\" : " + text + " } "}) {
    auto q = DecodeQuote(input);
    ASSERT_TRUE(q) << input;
    EXPECT_EQ(json::write(contracts::quoteValue(*q)), text);
  }
}

TEST(DecodeQuote, RefusesAnythingElse) {
  const std::string text = sampleText();
  std::string big = text;
  // Spaces after the value are legal, so padding reaches the limit without changing the quote:
  // 262144 bytes still pass, and the one space added below is too much.
  big.resize(262144, ' ');
  EXPECT_TRUE(DecodeQuote(big));
  big += ' ';
  struct Case {
    std::string label, input;
  } cases[] = {
      {"over the size limit", big},
      {"empty", ""},
      {"envelope with error null", "{\"data\":" + text + ",\"error\":null}"},
      {"envelope named Data", "{\"Data\":" + text + "}"},
      {"envelope data null", "{\"data\":null}"},
      {"14th member", edited("{\"budgetPoints\"", "{\"seed\":1,\"budgetPoints\"")},
      {"name in two cases", edited("{\"budgetPoints\"", "{\"BudgetPoints\":\"100\",\"budgetPoints\"")},
      {"member null", edited("\"priceVersion\":\"price-9\"", "\"priceVersion\":null")},
      {"member missing", edited("\"priceVersion\":\"price-9\",", "")},
      {"renamed member", edited("\"priceVersion\"", "\"PriceVersion\"")},
      {"amount with a third member",
       edited("\"numerator\":\"100\"}", "\"numerator\":\"100\",\"scale\":\"1\"}")},
      {"amount member null", edited("\"numerator\":\"100\"", "\"numerator\":null")},
      {"budget as number", edited("\"budgetPoints\":\"100\"", "\"budgetPoints\":100")},
      {"line with a sixth member", edited("\"unit\":\"image\"", "\"unit\":\"image\",\"note\":\"\"")},
      {"line null", edited("\"lines\":[", "\"lines\":[null,")},
      {"lines empty",
       [] {
         // The estimate is recomputed to 0 to agree with the empty list, so a wrong sum is not the
         // reason for refusal.
         auto q = sample();
         q.lines.clear();
         return json::write(contracts::quoteValue(balanced(q)));
       }()},
      {"value rule", edited("\"budgetPoints\":\"100\"", "\"budgetPoints\":\"99\"")},
      {"bad expiry", edited("2026-10-24T08:15:00+08:00", "2026-10-24")},
      {"trailing text", text + "x"},
      {"second value", text + text},
      {"array", "[" + text + "]"},
  };
  // Syntax, shape and value failures share one code and message. ASSERT has to come before
  // error(), because reading the error of a successful result is undefined.
  for (const auto& c : cases) {
    auto q = DecodeQuote(c.input);
    ASSERT_FALSE(q) << c.label;
    EXPECT_EQ(q.error().code, "INPUT_INVALID") << c.label;
    EXPECT_EQ(q.error().message, "任务参数无效") << c.label;
  }
}

std::string nested(int depth, std::string_view inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Depth counts the containers around a value, up to 16. The 1 passes inside 16 arrays but not 17;
// the empty object inside one object and 15 arrays is also at 16, and one more array puts it at
// 17. Names clash when they differ in case within one object, even outside ASCII: the two escapes
// are capital and small e with an acute accent. Sibling objects do not clash.
TEST(BillingJSON, RefusesAmbiguityAndDepth) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(16, "1"), true},
      {nested(17, "1"), false},
      {R"({"data":)" + nested(15, "{}") + "}", true},
      {R"({"data":)" + nested(16, "{}") + "}", false},
      {R"({"state":1,"State":2})", false},
      {R"({"a":{"state":1},"b":{"State":2}})", true},
      {R"({"\u00c9":1,"\u00e9":2})", false},
      {"{} ", true},
      {"{} {}", false},
      {"{]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unambiguousBillingJSON(c.text), c.ok) << c.text;
}

// Presence counts, not content: a null error beside data is refused just as a filled one is. Names
// must match in case, and a further member such as requestId is accepted.
TEST(BillingEnvelope, DataOrErrorNeverBoth) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"data":{}})", true},
      {R"({"error":{"code":"X"}})", true},
      {R"({"data":{},"requestId":"r"})", true},
      {R"({"data":{},"error":{}})", false},
      {R"({"data":{},"error":null})", false},
      {R"({"data":null})", false},
      {R"({"error":null})", false},
      {R"({"data":{},"Data":{}})", false},
      {R"({"Data":{}})", false},
      {R"({})", false},
      {"null", false},
      {R"([{"data":{}}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(billingEnvelope(c.body), c.ok) << c.body;
}

TEST(ExactFields, TwoNamedNonNullMembers) {
  struct Case {
    std::string raw;
    bool ok;
  } cases[] = {
      {R"({"numerator":"1","denominator":"2"})", true},
      {R"( {"denominator":"x","numerator":1} )", true},  // member set only; values are checked later
      {R"({"numerator":"1"})", false},
      {R"({"numerator":"1","denominator":null})", false},
      {R"({"numerator":"1","denominator":"2","scale":"3"})", false},
      {R"({"Numerator":"1","denominator":"2"})", false},
      {R"(["1","2"])", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exactFields(c.raw), c.ok) << c.raw;
}

contracts::Timestamp timestamp(platform::Time t) {
  return *contracts::parseTimestamp(platform::formatRFC3339(t));
}

// Model and budget agree with sample(), so the two match until a case changes one. The spaces in
// the options and the angle brackets in the prompt are there to make the encoding visible in the
// body sent.
contracts::QuoteCreateRequest quoteInput() {
  contracts::QuoteCreateRequest r;
  r.budgetPoints = "100";
  r.modelId = "img-1";
  r.options = R"({ "size": "1024x1024" })";
  r.prompt = "a cat <in> a hat";
  return r;
}

TEST(AcceptQuote, BelongsToTheRequestAndExpiresSoon) {
  // The rows fix the window around this instant: an expiry at now is too late, 15 minutes ahead is
  // accepted and 16 is not. Budgets are compared as text, so 100.0 does not match 100 although the
  // values are equal.
  const platform::Time now = *platform::parseRFC3339("2026-01-02T03:04:05Z");
  const std::string hash = kHex + kHex;  // the sample's request hash
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string label;
    std::function<void(Quote&, contracts::QuoteCreateRequest&)> edit;
    bool ok;
  } cases[] = {
      {"14 minutes ahead", [](Quote&, auto&) {}, true},
      {"15 minutes ahead", [&](Quote& q, auto&) { q.expiresAt = timestamp(now + minutes(15)); }, true},
      {"16 minutes ahead", [&](Quote& q, auto&) { q.expiresAt = timestamp(now + minutes(16)); }, false},
      {"expiring now", [&](Quote& q, auto&) { q.expiresAt = timestamp(now); }, false},
      {"a second ago", [&](Quote& q, auto&) { q.expiresAt = timestamp(now - seconds(1)); }, false},
      {"another model", [](Quote&, auto& r) { r.modelId = "img-2"; }, false},
      {"budget 100.0 for 100", [](Quote&, auto& r) { r.budgetPoints = "100.0"; }, false},
      {"another request hash", [](Quote& q, auto&) { q.requestHash = std::string(64, 'f'); }, false},
      {"invalid quote", [](Quote& q, auto&) { q.priceHash.clear(); }, false},
  };
  for (const auto& c : cases) {
    Quote q = sample();
    // The sample's own expiry lies months after now and would be refused as too far ahead, hiding
    // the rule under test.
    q.expiresAt = timestamp(now + minutes(14));
    auto r = quoteInput();
    c.edit(q, r);
    EXPECT_EQ(acceptQuote(q, r, hash, now), c.ok) << c.label;
  }
}

class QuoteRequest : public ::testing::Test {
 protected:
  // The clock is declared after the client, so it is attached here, when both exist.
  void SetUp() override { client.clock = clock.clock(); }

  // A valid answer to quoteInput(), with the hash of `sent`.
  Quote answer(const std::string& sent) {
    Quote q = sample();
    q.requestHash = contracts::RequestHash(sent);
    q.expiresAt = timestamp(clock.at + std::chrono::minutes(14));
    return q;
  }

  fakes::ScriptedServer server;
  fakes::FakeSession session;
  // Members are built in declaration order, and the client's configuration needs the server's
  // address, so the server must stay above it.
  Client client{fakes::configFor(server.base()), session, fakes::noEnvironment()};
  fakes::FakeClock clock;
  platform::Context ctx;
};

TEST_F(QuoteRequest, SendsTheRequestAndChecksTheAnswer) {
  const std::string sent = *contracts::EncodeQuoteInput(quoteInput());
  server.script({fakes::ok(contracts::quoteValue(answer(sent)))});
  auto q = client.Quote(ctx, quoteInput());
  ASSERT_TRUE(q) << q.error().code;
  EXPECT_EQ(q->requestHash, contracts::RequestHash(sent));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/quotes");
  EXPECT_EQ(seen[0].body, sent);
  // The comparison above uses the encoder's own output and would miss a change in the encoder.
  // This literal fixes the bytes that are hashed: sorted names, empty assets written out, compact
  // options, escaped brackets.
  EXPECT_EQ(seen[0].body,
            R"({"assets":[],"budgetPoints":"100","modelId":"img-1","options":{"size":"1024x1024"},)"
            R"("prompt":"a cat \u003cin\u003e a hat"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].headers.contains("Idempotency-Key"));

  const Quote good = answer(sent);
  const auto changed = [&](std::function<void(Quote&)> f) {
    Quote x = good;
    f(x);
    return fakes::ok(contracts::quoteValue(x));
  };
  const std::string text = json::write(contracts::quoteValue(good));
  // A 200 that breaks a rule ends as UPSTREAM_INVALID, even if it also carries an error code. An
  // error answer by itself keeps the server's code. The rows with an extra member cut the text's
  // opening brace with substr(1) and write their own start.
  struct Case {
    std::string label;
    fakes::Reply reply;
    std::string code;
  } cases[] = {
      {"hash of another request", changed([](Quote& x) { x.requestHash = std::string(64, 'f'); }),
       "UPSTREAM_INVALID"},
      {"16 minutes ahead",
       changed([&](Quote& x) { x.expiresAt = timestamp(clock.at + std::chrono::minutes(16)); }),
       "UPSTREAM_INVALID"},
      {"another budget text", changed([](Quote& x) { x.budgetPoints = "100.0"; }), "UPSTREAM_INVALID"},
      {"estimate above the lines", changed([](Quote& x) { x.estimatedPoints = amount(101); }),
       "UPSTREAM_INVALID"},
      {"a 14th member", {200, R"({"data":{"seed":1,)" + text.substr(1) + "}"}, "UPSTREAM_INVALID"},
      {"a member in two cases", {200, R"({"data":{"ID":"x",)" + text.substr(1) + "}"}, "UPSTREAM_INVALID"},
      {"data and error",
       {200, R"({"data":)" + text + R"(,"error":{"code":"MODEL_PAUSED"}})"},
       "UPSTREAM_INVALID"},
      {"model paused", {409, R"({"error":{"code":"MODEL_PAUSED"}})"}, "MODEL_PAUSED"},
      {"budget exceeded", {402, R"({"error":{"code":"BUDGET_EXCEEDED"}})"}, "BUDGET_EXCEEDED"},
  };
  for (const auto& c : cases) {
    server.script({c.reply});
    auto got = client.Quote(ctx, quoteInput());
    EXPECT_EQ(got ? "" : got.error().code, c.code) << c.label;
  }
}

TEST_F(QuoteRequest, NothingIsSentForABadRequest) {
  auto zero = quoteInput();
  zero.budgetPoints = "0";
  auto got = client.Quote(ctx, zero);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "INPUT_INVALID");
  // The request reader's own message, which names what a request must hold.
  EXPECT_NE(got.error().message, "任务参数无效");

  auto broken = quoteInput();
  broken.options = "{";
  got = client.Quote(ctx, broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "INPUT_INVALID");
  // A request needs the token that the session hands out, so a count of 0 after both attempts
  // shows they were refused before sending.
  EXPECT_EQ(session.calls, 0);
}

}  // namespace
}  // namespace kelto::tasks
