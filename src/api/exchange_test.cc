/*
 * Drives `Exchange` against a scripted server and boils each call down to one text: empty for an
 * answer, otherwise the code of the error that came back. `Recorder` puts the step and status into
 * that code and keeps the whole `Failure`, so a test checks `outcome` first and only then looks
 * into `rules.last` or `data`. Replies are scripted before the call that uses them, and
 * `server.seen()` shows afterwards what was actually sent. The last test needs no server: it runs
 * a table of header values through `readRetryAfter`.
 */
#include "api/exchange.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/scripted_server.h"

namespace kelto::api {
namespace {

using test::Reply;
using test::ScriptedServer;

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// `Step` grows.
std::string stepName(Step s) {
  switch (s) {
    case Step::Address:
      return "Address";
    case Step::Request:
      return "Request";
    case Step::Transport:
      return "Transport";
    case Step::Body:
      return "Body";
    case Step::Envelope:
      return "Envelope";
    case Step::Status:
      return "Status";
    case Step::Data:
      return "Data";
  }
  return "?";
}

// Rules that report what the exchange told them: the step and status as the error's code, and the
// last failure in full. "PASSED" is the only server code passed on; "refused" bodies fail the screen.
class Recorder final : public Rules {
 public:
  // The code joins both values, as in "Body 200"; the status stays 0 when no answer arrived, as in
  // "Transport 0".
  Error failed(const Failure& f) const override {
    last = f;
    return Error{stepName(f.step) + " " + std::to_string(f.status), "", "", false};
  }
  // The "OWN_" prefix proves that the client's record reaches the caller and not the server's:
  // "PASSED" comes out as "OWN_PASSED".
  std::optional<Error> passOn(const Error& server) const override {
    if (server.code != "PASSED") return std::nullopt;
    return Error{"OWN_" + server.code, "own message", "", server.retryable};
  }
  // Without this check the same body sent with status 500 would end as "Status 500", so "SCREENED"
  // shows that the screen runs first.
  Status screen(const platform::Response& answer) const override {
    if (answer.body == R"({"refused":true})") return std::unexpected(Error{"SCREENED", "", "", false});
    return {};
  }
  // Mutable because `failed` is const. An answer, a screened error or a passed-on code leaves the
  // previous failure in place, so read it only after an outcome that `failed` produced.
  mutable std::optional<Failure> last;
};

class ExchangeTest : public ::testing::Test {
 protected:
  // GoogleTest calls this after a failed assertion too, so the reset does not depend on a test
  // reaching its end.
  void TearDown() override { platform::resetInterrupt(); }

  // The outcome as one text: "" for an answer, else the error's code.
  std::string outcome(const Call& call, const std::string& base) {
    const Exchange exchange(base, http, clock);
    auto answer = exchange.call(ctx, call, rules);
    if (!answer) return answer.error().code;
    // Set only on success; after a failure `data` still holds the text of an earlier answer.
    data = answer->dataText;
    return "";
  }
  std::string outcome(const Call& call = {}) { return outcome(call, server.base()); }

  ScriptedServer server;
  platform::HttpClient http{[](std::string_view) { return std::string(); }};
  platform::Time at = platform::Time(std::chrono::hours(24 * 365 * 56));
  // The clock reads `at` anew each time it is asked. The second function returns true without
  // waiting for the time it is given.
  platform::Clock clock{[this] { return at; }, [](const platform::Context&, platform::Time) { return true; }};
  Recorder rules;
  platform::Context ctx;
  std::string data;
};

TEST_F(ExchangeTest, JudgesEveryAnswer) {
  // Spaces after the object are legal JSON, so padding changes only the size: the body parses at
  // exactly `kMaxAnswer` bytes, and one more space makes it a Body failure that already knows its
  // status, 200.
  std::string padded = R"({"data":1})";
  padded.resize(platform::kMaxAnswer, ' ');
  // Several rows pin the order of judgement: HTML with 503 is "Envelope 503" because the envelope
  // is read before the status, and an unlisted error code turns even a 200 with data into "Status
  // 200".
  struct Case {
    std::string label;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"data", {200, R"({"data":{"a":1}})"}, ""},
      {"data beside other members, names in another case", {201, R"({"requestId":"r","DATA":[1]})"}, ""},
      {"null data", {200, R"({"data":null})"}, ""},
      {"body of exactly the limit", {200, padded}, ""},
      {"body one byte over the limit", {200, padded + " "}, "Body 200"},
      {"no data", {200, "{}"}, "Data 200"},
      {"null body", {200, "null"}, "Data 200"},
      {"not JSON, whatever the status", {503, "<html>busy</html>", {}, "text/html"}, "Envelope 503"},
      {"a JSON array", {200, "[1]"}, "Envelope 200"},
      {"error member of the wrong shape", {400, R"({"error":{"code":5}})"}, "Envelope 400"},
      {"unsuccessful status", {500, "{}"}, "Status 500"},
      {"redirect not followed", {302, "{}", {{"Location", "/elsewhere"}}}, "Status 302"},
      {"unlisted code on a success", {200, R"({"data":1,"error":{"code":"OTHER"}})"}, "Status 200"},
      {"allowlisted code",
       {404, R"({"error":{"code":"PASSED","message":"m","retryable":true}})"},
       "OWN_PASSED"},
      {"allowlisted code on a success", {200, R"({"error":{"code":"PASSED"}})"}, "OWN_PASSED"},
      {"the client's screen comes first", {500, R"({"refused":true})"}, "SCREENED"},
  };
  for (const auto& c : cases) {
    server.script({c.reply});
    EXPECT_EQ(outcome(), c.outcome) << c.label;
  }
  server.script({{200, R"({"x":0,"data": {"a" : [1, 2]} })"}});
  // Has to stop here on failure, or the next line would compare text left over from the table.
  ASSERT_EQ(outcome(), "");
  EXPECT_EQ(data, R"({"a" : [1, 2]})") << "data keeps its text as written";
}

TEST_F(ExchangeTest, ReadsRetryAfterOfARefusal) {
  server.script({{429, "{}", {{"Retry-After", "120"}}}});
  ASSERT_EQ(outcome(), "Status 429");
  // Guards both optionals before the next line dereferences them.
  ASSERT_TRUE(rules.last && rules.last->retryAfter);
  EXPECT_EQ(rules.last->retryAfter->seconds, std::chrono::seconds(120));

  // An unreadable value costs only the pause; the failure is still judged by its status.
  server.script({{503, "{}", {{"Retry-After", "soon"}}}});
  ASSERT_EQ(outcome(), "Status 503");
  EXPECT_FALSE(rules.last->retryAfter);
}

TEST_F(ExchangeTest, SendsOnlyTheHeadersTheCallAsksFor) {
  server.script({{200, R"({"data":1})"}});
  ASSERT_EQ(outcome({.path = "/client/v1/x", .protocol = false}), "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/client/v1/x");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // Tests for absence, so a header sent with an empty value would fail as well.
  for (const char* absent :
       {"X-Kelto-Protocol", "Authorization", "Idempotency-Key", "Content-Type", "Cache-Control"}) {
    EXPECT_FALSE(seen[0].headers.contains(absent)) << absent;
  }
}

TEST_F(ExchangeTest, SendsEveryHeaderOfASignedSubmission) {
  server.script({{200, R"({"data":1})"}});
  const std::string body = R"({"b":1})";
  // The base ends in two slashes, yet the target below starts with a single one: slashes ending
  // the base must not double up with the path's own, and the query must arrive unchanged.
  ASSERT_EQ(outcome({.method = "POST",
                     .path = "/v1/things?after=x&limit=2",
                     .accessToken = "tok",
                     .idempotencyKey = "key-0123456789abcdef",
                     .body = body,
                     .noStore = true},
                    server.base() + "//"),
            "");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/things?after=x&limit=2");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Kelto-Protocol"), "1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Idempotency-Key"), "key-0123456789abcdef");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].header("User-Agent"), platform::userAgent());
}

TEST_F(ExchangeTest, FailuresBeforeAnAnswer) {
  // The bracket of the IPv6 host is never closed, so the base does not parse and nothing is sent.
  EXPECT_EQ(outcome({}, "http://[::1"), "Address 0");

  std::string gone;
  {
    // Destroyed at the end of the block, which leaves `gone` as an address where the server no
    // longer listens.
    ScriptedServer temporary;
    gone = temporary.base();
  }
  EXPECT_EQ(outcome({}, gone), "Transport 0");
  EXPECT_FALSE(rules.last->cancelled);
  EXPECT_FALSE(rules.last->overdue);

  // The deadline equals the clock's present time, which already counts as passed. The outcome text
  // is the same as above, so only `overdue` tells the two cases apart.
  EXPECT_EQ(outcome({.deadline = at}, gone), "Transport 0");
  EXPECT_TRUE(rules.last->overdue) << "the deadline had passed";

  // The context stays cancelled from here on, so this case comes last. It uses the live server to
  // show that no request reaches it.
  ctx.cancel();
  EXPECT_EQ(outcome(), "Transport 0");
  EXPECT_TRUE(rules.last->cancelled);
  EXPECT_TRUE(server.seen().empty());
}

TEST(ReadRetryAfter, SecondsOrHttpDate) {
  // The dates in the table lie 30 seconds after this instant, which also places the two-digit year
  // 94 in 1994.
  const platform::Time now = *platform::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    std::string value;
    std::optional<long long> seconds;
    std::optional<std::string> date;  // the same instant in IMF form
  } cases[] = {
      {"0", 0, {}},
      {"120", 120, {}},
      {"99999999999999999999999", std::chrono::seconds::max().count(), {}},
      {"Sun, 06 Nov 1994 08:50:07 GMT", {}, "Sun, 06 Nov 1994 08:50:07 GMT"},
      {"Sunday, 06-Nov-94 08:50:07 GMT", {}, "Sun, 06 Nov 1994 08:50:07 GMT"},
      {"Sun Nov  6 08:50:07 1994", {}, "Sun, 06 Nov 1994 08:50:07 GMT"},
      {"-1", {}, {}},
      {"+5", {}, {}},
      {" 5", {}, {}},
      {"1.5", {}, {}},
      {"", {}, {}},
      {"soon", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = readRetryAfter(c.value, now);
    // A row with neither expectation must be refused. "0" still counts as present, because the
    // optional is tested and not the number in it.
    EXPECT_EQ(r.has_value(), c.seconds || c.date) << c.value;
    if (!r) continue;
    // Both forms are compared for each accepted value, so a date that also filled `seconds` would
    // fail.
    EXPECT_EQ(r->seconds ? std::optional(r->seconds->count()) : std::nullopt, c.seconds) << c.value;
    EXPECT_EQ(r->date, c.date ? platform::parseHTTPDate(*c.date) : std::nullopt) << c.value;
  }
}

}  // namespace
}  // namespace kelto::api
