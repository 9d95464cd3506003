// The media API service over real TLS: certificate, header checks, faults as a client sees them.
#include "service.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "test_support.h"

namespace kelto::sandbox {
namespace {

using test::TempDir;

// Loads three times from one directory: the first call creates the files, the second must return
// the same certificate, and the third meets a damaged ca.pem and must issue a new one. X509_cmp
// gives 0 for equal certificates.
TEST(Tls, ReusesStoredFilesAndReplacesBrokenOnes) {
  TempDir dir;
  auto first = loadOrCreateTls(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  // The mask drops bits such as set-uid, and the comparison is exact, so a key readable by the
  // group or by others fails here.
  EXPECT_EQ(
      std::filesystem::status(dir.path() / "server-key.pem").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto again = loadOrCreateTls(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(X509_cmp(first->cert.get(), again->cert.get()), 0);

  // The temporary stream truncates the file and closes it at the end of this statement, so the
  // next load reads the damaged content.
  std::ofstream(dir.path() / "ca.pem") << "broken";
  auto replaced = loadOrCreateTls(dir.path());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(replaced->created);
  EXPECT_NE(X509_cmp(first->cert.get(), replaced->cert.get()), 0);
}

// The headers a media API request must carry. The cases below each depart from them, or from a
// known path, in one way.
const httplib::Headers kKelto = {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}};

using test::MediaApi;

TEST_F(MediaApi, ServesTheCatalogueToAStrictRequestOnly) {
  auto list = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(list) << httplib::to_string(list.error());
  EXPECT_EQ(list->status, 200);
  // The whole body is compared as text, so member order and white space count too.
  EXPECT_EQ(list->body, R"({"data":)" + catalogue_.listJson(false) + "}");
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");

  auto one = raw()->Get("/v1/models/seed-icl-2.0", kKelto);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, R"({"data":)" + *catalogue_.modelJson(false, "seed-icl-2.0") + "}");

  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // Version "2" is a readable number and gets its own code, while "one" cannot be read and is an
  // invalid request. httplib's Headers is a multimap, so the case with two Accept entries really
  // sends both.
  const std::vector<Case> cases = {
      {"/v1/models/none", kKelto, 404, "MODEL_NOT_FOUND"},
      {"/v1/models",
       {{"Accept", "application/json"}, {"X-Kelto-Protocol", "2"}},
       400,
       "PROTOCOL_INCOMPATIBLE"},
      {"/v1/models", {{"Accept", "application/json"}, {"X-Kelto-Protocol", "one"}}, 400, "INVALID_REQUEST"},
      {"/v1/models", {{"Accept", "application/json"}}, 400, "INVALID_REQUEST"},
      {"/v1/models", {{"X-Kelto-Protocol", "1"}}, 400, "INVALID_REQUEST"},
      {"/v1/models", {{"Accept", "*/*"}, {"X-Kelto-Protocol", "1"}}, 400, "INVALID_REQUEST"},
      {"/v1/models",
       {{"Accept", "application/json"}, {"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}},
       400,
       "INVALID_REQUEST"},
      {"/v1/models",
       {{"Accept", "application/json"}, {"X-Kelto-Protocol", "1"}, {"Authorization", "Bearer t"}},
       400,
       "INVALID_REQUEST"},
      {"/v1/models?limit=1", kKelto, 400, "INVALID_REQUEST"},
      {"/v1/nothing", kKelto, 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = raw()->Get(c.path, c.headers);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // The closing quote is part of the searched text, so a longer code that merely starts the same
    // does not match. The message stays unchecked.
    EXPECT_NE(r->body.find(R"({"error":{"code":")" + c.code + "\""), std::string::npos) << r->body;
  }
}

// Queues three faults for the list route and one for single models. Each answers one request, in
// queue order among those whose route matches, and the list then answers normally again.
TEST_F(MediaApi, FaultsReplaceAnswersInOrder) {
  steer("/_sandbox/faults",
        R"({"route":"GET /v1/models","status":503,"code":"CAPACITY_EXCEEDED","retryable":true,)"
        R"("headers":{"Retry-After":"2"}})");
  steer("/_sandbox/faults", R"({"route":"GET /v1/models","body":"not json"})");
  steer("/_sandbox/faults", R"({"route":"GET /v1/models","bodyBytes":1048576})");
  // Queued last, yet taken by the first request for a single model, because the faults ahead of it
  // match only the list route.
  steer("/_sandbox/faults", R"({"route":"GET /v1/models/*","status":500})");

  auto capacity = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->status, 503);
  EXPECT_EQ(capacity->get_header_value("Retry-After"), "2");
  EXPECT_EQ(
      capacity->body,
      R"({"error":{"code":"CAPACITY_EXCEEDED","message":"fault injected by the sandbox","retryable":true}})");

  auto verbatim = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(verbatim);
  EXPECT_EQ(verbatim->status, 200);
  EXPECT_EQ(verbatim->body, "not json");

  auto padded = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->status, 200);
  ASSERT_EQ(padded->body.size(), 1048576u);
  // The padded answer is the genuine body followed by spaces up to 1048576 bytes, which is still
  // valid JSON.
  std::string real = R"({"data":)" + catalogue_.listJson(false) + "}";
  EXPECT_EQ(padded->body.substr(0, real.size()), real);
  EXPECT_EQ(padded->body.find_first_not_of(' ', real.size()), std::string::npos);

  auto bare = raw()->Get("/v1/models/seed-icl-2.0", kKelto);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 500);
  // A fault with neither a code nor a body answers with its status and an empty body.
  EXPECT_EQ(bare->body, "");

  auto normal = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->body, real);

  // The count is 4 because the three faulted list requests are recorded like the normal one, while
  // the single-model request has another path. Control requests need no protocol headers.
  auto seen = raw()->Get("/_sandbox/requests?route=GET%20/v1/models");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, R"({"data":{"server":"api","route":"GET /v1/models","count":4}})");

  // Dropped faults, of every service, answer nothing more.
  steer("/_sandbox/faults", R"({"route":"GET /v1/models","status":500,"count":2})");
  steer("/_sandbox/faults", R"({"server":"qiv","route":"PUT /bytes/*","stall":true})");
  auto dropped = raw()->Delete("/_sandbox/faults");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->body, R"({"data":{"dropped":3}})");
  auto after = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, real);
}

TEST_F(MediaApi, DropBreaksTheAnswerMidway) {
  steer("/_sandbox/faults", R"({"route":"GET /v1/models","drop":true})");
  auto broken = raw()->Get("/v1/models", kKelto);
  // The client may report a transport error or hand over a partial answer, and either is accepted.
  // Only a complete, correct 200 answer fails the test.
  EXPECT_FALSE(broken && broken->status == 200 &&
               broken->body == R"({"data":)" + catalogue_.listJson(false) + "}");
  auto next = raw()->Get("/v1/models", kKelto);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(MediaApi, ControlSwitchesTheCatalogueAndResets) {
  auto draft =
      raw()->Post("/_sandbox/catalogue", R"({"publicationStatus":"scope_draft"})", "application/json");
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->status, 200);
  EXPECT_EQ(raw()->Get("/v1/models", kKelto)->body, R"({"data":)" + catalogue_.listJson(true) + "}");

  // Left pending on purpose: the 200 body after the reset shows that both this fault and the draft
  // mode are gone.
  steer("/_sandbox/faults", R"({"route":"GET /v1/models","status":500})");
  auto reset = raw()->Post("/_sandbox/reset", "{}", "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  EXPECT_EQ(raw()->Get("/v1/models", kKelto)->body, R"({"data":)" + catalogue_.listJson(false) + "}");

  // An empty body, cut-off JSON, an unknown status and an unexpected extra member must all be
  // refused.
  for (const char* body :
       {"", "{", R"({"publicationStatus":"draft"})", R"({"publicationStatus":"published","x":1})"}) {
    auto refused = raw()->Post("/_sandbox/catalogue", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << body;
  }
  auto badFault = raw()->Post("/_sandbox/faults", "{", "application/json");
  ASSERT_TRUE(badFault);
  EXPECT_EQ(badFault->status, 400);
}

}  // namespace
}  // namespace kelto::sandbox
