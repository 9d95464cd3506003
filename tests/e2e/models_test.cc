// models list / describe end to end: the kelto binary against the sandbox over HTTPS.
#include <gtest/gtest.h>

#include "harness.h"

namespace kelto::e2e {
namespace {

// Runs the kelto binary against the sandbox and checks exit status, standard output and standard
// error of the catalogue commands. SetUp resets the sandbox, a test then steers it with control
// requests such as faults, and the command runs last, because a fault has to be in place before
// the request it is meant to answer. Successful runs are matched on fragments of their JSON,
// failing ones mostly on the whole error line, so a change of wording or of JSON layout shows up
// here.
class Models : public SandboxSuite {
 protected:
  void SetUp() override { sandbox_->control("POST", "/_sandbox/reset", "{}"); }

  void fault(const std::string& request) { sandbox_->control("POST", "/_sandbox/faults", request); }
};

TEST_F(Models, ListAndDescribe) {
  auto list = run({"models", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err << list.out;
  // With --json the list is compact and wrapped in "data", whereas describe below prints the bare
  // object indented by two spaces. The prefix also fixes billingUnits as the first member of a
  // model.
  EXPECT_TRUE(list.out.starts_with("{\"data\":{\"models\":[{\"billingUnits\":")) << list.out.substr(0, 200);
  EXPECT_NE(list.out.find("\"id\":\"seed-icl-2.0\""), std::string::npos);
  EXPECT_NE(list.out.find("\"publicationStatus\":\"published\""), std::string::npos);
  EXPECT_EQ(list.out.find('\n'), list.out.size() - 1);  // one line
  EXPECT_EQ(list.err, "");

  auto one = run({"models", "describe", "seed-icl-2.0"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("{\n  \"billingUnits\": ")) << one.out.substr(0, 100);
  EXPECT_NE(one.out.find("\n  \"id\": \"seed-icl-2.0\",\n"), std::string::npos);
}

TEST_F(Models, TlsSessionSecretsAreNeverWritten) {
  // The path lies inside the home directory so that filesBelow would list the file if the TLS
  // library wrote it. The status is asserted first, since a run that never connected would leave
  // no key file either.
  const std::string keys = home_.path() + "/tls-keys";
  auto o = run({"models", "list"}, {{"SSLKEYLOGFILE", keys}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(filesBelow(home_.path()).count(keys), 0u);
}

TEST_F(Models, SettingsFromTheUserFile) {
  auto env = sandbox_->env();
  writeFile(home_.path() + "/.config/kelto/config.json", "{\"apiUrl\":\"" + env["KELTO_API_URL"] + "/\"}");
  // The empty variable replaces the sandbox address, so success shows that it counts as unset and
  // that the address came from the file. The slash added to apiUrl covers a base address that ends
  // in one.
  auto o = run({"models", "list"}, {{"KELTO_API_URL", ""}});
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Models, ServerAnswersMappedToErrors) {
  struct Case {
    std::string fault;  // empty: no fault
    std::vector<std::string> args;
    std::string err;
  };
  const std::string big = std::to_string(1048576);
  // One byte more than the 1048576 that BodyOfExactlyTheLimitIsRead accepts, so the two tests
  // together pin both sides of the limit.
  const std::string over = std::to_string(1048577);
  // Codes the CLI knows keep their own message, even under status 200, while GONE or a missing
  // code falls back to SERVICE_UNAVAILABLE. The two 302 rows differ in the body alone: an empty
  // one fails as JSON, but {} parses and gets as far as the status check. An extra member or a
  // null list is enough to reject a catalogue. An empty err marks the dropped connection, which
  // has two acceptable messages.
  const std::vector<Case> cases = {
      {"", {"models", "describe", "no-such-model"}, "MODEL_NOT_FOUND: 请求的资源不存在"},
      {R"({"route":"GET /v1/models","status":404,"code":"GONE"})",
       {"models", "list"},
       "SERVICE_UNAVAILABLE: 服务返回非成功状态"},
      {R"({"route":"GET /v1/models","status":503,"body":"{}"})",
       {"models", "list"},
       "SERVICE_UNAVAILABLE: 服务返回非成功状态"},
      {R"({"route":"GET /v1/models","status":200,"code":"CAPACITY_EXCEEDED","retryable":true})",
       {"models", "list"},
       "CAPACITY_EXCEEDED: 服务容量已满，请稍后重试"},
      {R"({"route":"GET /v1/models","status":400,"code":"PROTOCOL_INCOMPATIBLE"})",
       {"models", "list"},
       "PROTOCOL_INCOMPATIBLE: 请升级 CLI"},
      {R"({"route":"GET /v1/models","status":302,"headers":{"Location":"/v1/models"},"body":""})",
       {"models", "list"},
       "UPSTREAM_INVALID: 服务响应不符合 JSON 协议"},
      {R"({"route":"GET /v1/models","status":302,"headers":{"Location":"/v1/models"},"body":"{}"})",
       {"models", "list"},
       "SERVICE_UNAVAILABLE: 服务返回非成功状态"},
      {R"({"route":"GET /v1/models","bodyBytes":)" + over + "}",
       {"models", "list"},
       "UPSTREAM_INVALID: 响应超过上限或无法读取"},
      {R"({"route":"GET /v1/models","body":"not json"})",
       {"models", "list"},
       "UPSTREAM_INVALID: 服务响应不符合 JSON 协议"},
      {R"({"route":"GET /v1/models","body":"{\"meta\":1}"})",
       {"models", "list"},
       "UPSTREAM_INVALID: 服务缺少 data"},
      {R"({"route":"GET /v1/models","body":"{\"data\":{\"models\":[],\"publicationStatus\":\"published\",\"version\":\"v\",\"x\":1}}"})",
       {"models", "list"},
       "UPSTREAM_INVALID: 目录响应不符合当前协议"},
      {R"({"route":"GET /v1/models","body":"{\"data\":{\"models\":null,\"publicationStatus\":\"published\",\"version\":\"v\"}}"})",
       {"models", "list"},
       "UPSTREAM_INVALID: 目录响应不符合当前协议"},
      {R"({"route":"GET /v1/models","drop":true})", {"models", "list"}, ""},
      {R"({"route":"GET /v1/models/*","status":500,"code":"INTERNAL"})",
       {"models", "describe", "seed-icl-2.0"},
       "SERVICE_UNAVAILABLE: 服务返回非成功状态"},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so without this reset a fault left from one row could
    // answer the next.
    sandbox_->control("POST", "/_sandbox/reset", "{}");
    if (!c.fault.empty()) fault(c.fault);
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.fault;
    EXPECT_EQ(o.out, "") << c.fault;
    if (c.err.empty()) {
      // A broken connection is a transport failure or an unreadable body, depending on when it broke.
      EXPECT_TRUE(o.err == "SERVICE_UNAVAILABLE: 服务暂不可用或请求已取消\n" ||
                  o.err == "UPSTREAM_INVALID: 响应超过上限或无法读取\n")
          << o.err;
    } else {
      EXPECT_EQ(o.err, c.err + "\n") << c.fault;
    }
  }
}

TEST_F(Models, RetryableFlagInTheJsonEnvelope) {
  fault(R"({"route":"GET /v1/models/*","status":404,"code":"MODEL_NOT_FOUND","retryable":true})");
  auto o = run({"models", "describe", "x", "--json"});
  EXPECT_EQ(
      o.out,
      "{\"error\":{\"code\":\"MODEL_NOT_FOUND\",\"message\":\"请求的资源不存在\",\"retryable\":true}}\n");
  // These bodies carry no retryable flag, so the CLI derives it from the status: true for 503,
  // false for 404. Both faults name the same route with no reset between them, so the 503 must be
  // used up or replaced before the last run.
  fault(R"({"route":"GET /v1/models","status":503,"body":"{}"})");
  o = run({"models", "list", "--json"});
  EXPECT_NE(o.out.find("\"retryable\":true"), std::string::npos);
  fault(R"({"route":"GET /v1/models","status":404,"body":"{}"})");
  o = run({"models", "list", "--json"});
  EXPECT_NE(o.out.find("\"retryable\":false"), std::string::npos);
}

TEST_F(Models, BodyOfExactlyTheLimitIsRead) {
  fault(R"({"route":"GET /v1/models","bodyBytes":1048576})");
  auto o = run({"models", "list", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(Models, DraftCatalogue) {
  // The catalogue changes after SetUp's reset and before the run. A draft is still listed with
  // status 0, but no model in it may be marked executable.
  sandbox_->control("POST", "/_sandbox/catalogue", R"({"publicationStatus":"scope_draft"})");
  auto o = run({"models", "list", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"publicationStatus\":\"scope_draft\""), std::string::npos);
  EXPECT_EQ(o.out.find("\"executable\":true"), std::string::npos);
}

TEST_F(Models, RefusesAnUntrustedCertificate) {
  // /dev/null is not a directory, so nothing can exist below it, and with the directory variable
  // empty as well no root certificates are found. The failed handshake is reported like any other
  // transport failure.
  auto o = run({"models", "list"}, {{"SSL_CERT_FILE", "/dev/null/none"}, {"SSL_CERT_DIR", ""}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "SERVICE_UNAVAILABLE: 服务暂不可用或请求已取消\n");
}

TEST_F(Models, NothingIsSentForABadCommandLine) {
  auto o = run({"models", "describe", "a/b"});
  EXPECT_EQ(o.err, "USAGE_ERROR: 命令或参数无效，请使用 --help 查看用法\n");
  // The %20 stands for the space between method and path in the route. The closing brace in the
  // expected text makes the count exactly 0, so the argument was refused before any request went
  // out.
  auto seen = sandbox_->control("GET", "/_sandbox/requests?route=GET%20/v1/models/*");
  EXPECT_NE(seen.find("\"count\":0}"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelto::e2e
