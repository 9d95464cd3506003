// Diagnostics end to end: KELTO_DEBUG through a whole signed-in session (sign-in, paid generation, an
// upload and a download) with the sandbox's own list of the credentials it handed out, the transport's
// reason for a failure, and the headless credential store the README describes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"
#include "json/document.h"

namespace kelto::e2e {
namespace {

class Diagnostics : public SandboxSuite {
 protected:
  void SetUp() override {
    startSignedOut();
    sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
  }

  Outcome debug(const std::vector<std::string>& args) { return run(args, {{"KELTO_DEBUG", "1"}}); }

  std::vector<std::string> secrets() {
    std::vector<std::string> out;
    auto doc = json::parse(sandbox_->control("GET", "/_sandbox/secrets"));
    if (!doc) return out;
    for (const auto& m : doc->members()) {
      if (m.name != "data") continue;
      for (const auto& d : m.value.members()) {
        if (d.name != "secrets") continue;
        for (const auto& s : d.value.items()) out.push_back(s.text());
      }
    }
    return out;
  }
};

TEST_F(Diagnostics, ADebugSessionShowsEachExchangeAndNoSecret) {
  std::string all;
  const auto step = [&](const std::vector<std::string>& args) {
    auto o = debug(args);
    EXPECT_EQ(o.status, 0) << args[0] << " " << args[1] << "\n" << o.err << o.out;
    all += o.out + o.err;
    return o;
  };
  auto login = step({"auth", "login", "--json"});
  // Standard output stays the program's own: the debug lines go to standard error only.
  EXPECT_TRUE(login.out.starts_with("{\"data\":{\"appId\":\"kelto-sandbox\"")) << login.out;
  EXPECT_EQ(login.out.find("kelto debug:"), std::string::npos);

  auto quote = step({"quotes", "create", "--model", "aurelle-image-3", "--prompt", "a lighthouse at dawn",
                     "--budget-points", "100", "--json"});
  const std::string quotePath = home_.path() + "/quote.json";
  writeFile(quotePath, quote.out);
  auto created = step({"tasks", "create", "--input", "@" + quotePath, "--idempotency-key",
                       "debug-key-000000000000001", "--json"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex(R"re("id":"(tsk_[^"]+)")re"))) << created.out;
  step({"tasks", "wait", "--timeout", "60s", m[1].str(), "--json"});

  const std::string file = home_.path() + "/up.bin";
  writeFile(file, std::string(70000, 'd'));
  auto up = step({"assets", "upload", "--file", file, "--key", "debug/up", "--json"});
  ASSERT_TRUE(std::regex_search(up.out, m, std::regex(R"re("id":"(ast_[0-9a-f]{32})")re"))) << up.out;
  step({"assets", "download", "--output", file + ".copy", m[1].str()});
  step({"auth", "status"});

  const auto found = secrets();
  // Device code, claim proof, access and refresh tokens, file-service grant at the least.
  ASSERT_GE(found.size(), 5U);
  for (const std::string& secret : found) {
    ASSERT_GE(secret.size(), 16U);
    // Any 16 characters of it, so that a cut-off copy counts too.
    for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
      ASSERT_EQ(all.find(secret.substr(at, 16)), std::string::npos) << "a piece of a credential was printed";
    }
  }
  EXPECT_EQ(all.find("Bearer"), std::string::npos);

  const std::string host = R"(https://127\.0\.0\.1:[0-9]+)";
  const std::string done = R"(: 20[0-9] in [0-9]+ ms, request id req_[0-9a-f]{24}\n)";
  for (const std::string& expected : {
           "kelto debug: POST " + host + "/client/v1/device-authorizations" + done,
           "kelto debug: GET " + host + "/v1/me" + done,
           "kelto debug: POST " + host + "/v1/tasks" + done,
           "kelto debug: PUT " + host + "/(?!v1/)[^ ?]+" + done,
           "kelto debug: POST " + host + "/v1/assets/ast_[0-9a-f]{32}/download-ticket" + done,
           "kelto debug: GET " + host + "/(?!v1/)[^ ?]+" + done,
       }) {
    EXPECT_TRUE(std::regex_search(all, std::regex(expected))) << expected << "\n" << all;
  }
}

TEST_F(Diagnostics, OutputsStayTheSameAndAFailureTellsItsReason) {
  auto plain = run({"models", "list", "--json"});
  auto debugged = debug({"models", "list", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(debugged.out, plain.out);
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(
      std::regex_match(debugged.err, std::regex(R"(kelto debug: GET https://127\.0\.0\.1:[0-9]+/v1/models: )"
                                                R"(200 in [0-9]+ ms, request id req_[0-9a-f]{24}\n)")))
      << debugged.err;

  // Roots that do not hold the sandbox's CA, and a root file that is not there.
  const std::string systemRoots = "/etc/ssl/certs/ca-certificates.crt";
  struct Case {
    std::string roots;
    std::string reason;
  };
  const Case cases[] = {
      {systemRoots, "SSL certificate problem: (unable to get local issuer certificate|self.signed)"},
      {home_.path() + "/absent.pem", "(error setting certificate|certificate file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots);
    auto quiet = run({"models", "list"}, {{"SSL_CERT_FILE", c.roots}});
    auto told = run({"models", "list"}, {{"SSL_CERT_FILE", c.roots}, {"KELTO_DEBUG", "1"}});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(told.status, 1);
    EXPECT_TRUE(quiet.err.starts_with("SERVICE_UNAVAILABLE: ")) << quiet.err;
    EXPECT_EQ(withoutDebug(told.err), quiet.err);
    EXPECT_TRUE(
        std::regex_search(told.err, std::regex("kelto debug: GET https://127\\.0\\.0\\.1:[0-9]+/v1/models: "
                                               "failed after [0-9]+ ms: .*" +
                                               c.reason)))
        << told.err;
  }
}

// The README's commands for a machine without a desktop session, run as a reader runs them in a clone,
// twice: the second session finds the sign-in the first one stored. The reader's own settings are in
// the configuration file; kelto is the one the block builds, found on no path of the test's.
TEST_F(Diagnostics, TheReadmesHeadlessStoreKeepsTheSignIn) {
  std::ifstream readme(KELTO_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  std::smatch block;
  const std::string all = text.str();
  ASSERT_TRUE(
      std::regex_search(all, block, std::regex("<!-- checked by tests/e2e[^\n]*\n```sh\n([^`]*)```")));
  std::vector<std::string> lines;
  std::istringstream in(block[1].str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4U) << block[1];
  // The first lines are run in the clone, the one before last opens a shell, the last is typed into it.
  std::string script = "cd '" KELTO_SOURCE_DIR "'";
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) script += " && " + lines[i];
  script += " && " + lines[lines.size() - 2] + " -s <<'EOF'\n" + lines.back() + "\nEOF\n";

  const auto& sandbox = sandbox_->env();
  writeFile(home_.path() + "/.config/kelto/config.json",
            R"({"apiUrl":")" + sandbox.at("KELTO_API_URL") + R"(","corvaneUrl":")" +
                sandbox.at("KELTO_CORVANE_URL") + R"(","appId":")" + sandbox.at("KELTO_APP_ID") + R"("})");
  // Only the sandbox's CA comes from the test: a reader's server has a certificate the system trusts.
  auto env = keltoEnv({{"SSL_CERT_FILE", sandbox.at("SSL_CERT_FILE")}}, home_.path());
  env.erase("DBUS_SESSION_BUS_ADDRESS");  // no session bus: the block brings its own
  // The build goes through the compiler cache when there is one, at the tests' parallelism.
  if (std::filesystem::exists("/usr/bin/ccache")) {
    env["CMAKE_CXX_COMPILER_LAUNCHER"] = "/usr/bin/ccache";
    env["CCACHE_BASEDIR"] = KELTO_SOURCE_DIR;
    // The test's home is not the cache's.
    const char* dir = std::getenv("CCACHE_DIR");
    const char* home = std::getenv("HOME");
    if (dir || home) env["CCACHE_DIR"] = dir ? std::string(dir) : std::string(home) + "/.cache/ccache";
  }
  const char* jobs = std::getenv("KELTO_JOBS");
  env["CMAKE_BUILD_PARALLEL_LEVEL"] = jobs && *jobs ? jobs : "4";
  const std::string create = "POST /client/v1/device-authorizations";
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    auto o = runProcess("/bin/bash", {"-c", script}, env);
    EXPECT_EQ(o.status, 0) << o.err << o.out;
    EXPECT_EQ(sandbox_->requests(create, "corvane"), 1);
  }
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/.local/share/kelto-keyring/keyrings"));
}

}  // namespace
}  // namespace kelto::e2e
