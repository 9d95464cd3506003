// Sign-in end to end: the kelto binary, the real Secret Service of the test session bus and the
// sandbox's Corvane platform, with real processes for interruption and locking.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

namespace kelto::e2e {
namespace {

const std::string kPrompt = "等待 Corvane 授权…";
const std::string kCreate = "POST /client/v1/device-authorizations";

class Auth : public SandboxSuite {
 protected:
  void SetUp() override {
    // The credential store outlives a test: start every test signed out.
    run({"auth", "logout"});
    sandbox_->control("POST", "/_sandbox/reset", "{}");
    sandbox_->control("POST", "/_sandbox/auth", R"({"intervalSeconds":1})");
  }

  // Each test signs in to a scope of its own: another application id gives another vault entry.
  std::map<std::string, std::string> env() {
    auto e = sandbox_->env();
    e["KELTO_APP_ID"] = appId_;
    return e;
  }
  Outcome run(const std::vector<std::string>& args) { return kelto(args, env(), home_.path()); }
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    return startKelto(args, env(), home_.path());
  }

  void approve() {
    for (int i = 0; i < 100; ++i) {
      if (sandbox_->tryControl("POST", "/_sandbox/approve", "{}")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "nothing to approve";
  }

  // Signs in through the sandbox, approving as the user would in a browser.
  Outcome login() {
    auto p = start({"auth", "login", "--json"});
    EXPECT_TRUE(p->waitForErr(kPrompt));
    approve();
    return p->wait();
  }

  void expectNoSecrets(const std::string& text) {
    // Tokens, device codes and proofs are long runs of token characters; identities and ids are not.
    static const std::regex kSecret("[A-Za-z0-9_-]{40,}");
    EXPECT_FALSE(std::regex_search(text, kSecret)) << text;
  }

  std::string appId_ = "kelto-sandbox";
};

TEST_F(Auth, LoginStatusLogout) {
  auto in = login();
  ASSERT_EQ(in.status, 0) << in.err << in.out;
  EXPECT_TRUE(in.out.starts_with("{\"data\":{\"appId\":\"kelto-sandbox\",\"expiresAt\":\"")) << in.out;
  EXPECT_EQ(in.out.find('\n'), in.out.size() - 1);
  EXPECT_NE(in.err.find("请在浏览器打开 https://127.0.0.1:"), std::string::npos) << in.err;

  auto status = run({"auth", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"platform\": \"desktop\""), std::string::npos);
  auto again = run({"auth", "login", "--json"});  // signed in: nothing new is opened
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sandbox_->requests(kCreate, "corvane"), 1);

  for (const auto& [path, content] : filesBelow(home_.path())) EXPECT_EQ(content, "") << path;
  expectNoSecrets(in.out + in.err + status.out + status.err);

  auto out = run({"auth", "logout", "--json"});
  EXPECT_EQ(out.out,
            "{\"data\":{\"localCleared\":true,\"remoteRevoked\":true,\"remoteRevocation\":\"confirmed\"}}\n");
  out = run({"auth", "logout", "--json"});
  EXPECT_EQ(
      out.out,
      "{\"data\":{\"localCleared\":true,\"remoteRevoked\":false,\"remoteRevocation\":\"not_needed\"}}\n");
  EXPECT_EQ(run({"auth", "status"}).err, "AUTH_REQUIRED: 请先运行 kelto auth login\n");
}

TEST_F(Auth, SessionNearExpiryIsRefreshed) {
  sandbox_->control("POST", "/_sandbox/auth", R"({"intervalSeconds":1,"accessTtlSeconds":20})");
  ASSERT_EQ(login().status, 0);
  auto status = run({"auth", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // Each check finds the 20-second token within the 30-second window: once at the end of the login,
  // once for the status.
  EXPECT_EQ(sandbox_->requests("POST /client/v1/native/auth/refresh", "corvane"), 2);
  for (const auto& [path, content] : filesBelow(home_.path())) EXPECT_EQ(content, "") << path;
  expectNoSecrets(status.out + status.err);
  run({"auth", "logout"});
}

TEST_F(Auth, StatusWhileALoginIsUnfinished) {
  auto p = start({"auth", "login"});
  ASSERT_TRUE(p->waitForErr(kPrompt));
  p->signal(SIGINT);
  auto stopped = p->wait(10);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("AUTH_CANCELLED: 登录已中断；再次运行 auth login 可恢复未结束的授权"),
            std::string::npos)
      << stopped.err;
  EXPECT_EQ(run({"auth", "status"}).err, "AUTH_PENDING: 设备授权尚未确认，请运行 auth login 恢复\n");
  // The next login resumes the same authorization.
  ASSERT_EQ(login().status, 0);
  EXPECT_EQ(sandbox_->requests(kCreate, "corvane"), 1);
  run({"auth", "logout"});
}

TEST_F(Auth, TheProcessHoldingTheSessionWritesNoCoreFile) {
  auto p = start({"auth", "login"});
  ASSERT_TRUE(p->waitForErr(kPrompt));
  std::ifstream limits("/proc/" + std::to_string(p->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max core file size")) {
  }
  EXPECT_TRUE(std::regex_search(line, std::regex("^Max core file size +0 +0 "))) << line;
  p->signal(SIGINT);
  p->wait(10);
}

TEST_F(Auth, KilledAtEachStageResumesTheSameAuthorization) {
  // 1. Killed after the pending record was stored, while the creation is under way (the platform never
  //    takes that creation: it answers 503 after the delay).
  sandbox_->control(
      "POST", "/_sandbox/faults",
      R"({"server":"corvane","route":"POST /client/v1/device-authorizations","delayMs":5000,"status":503})");
  {
    auto p = start({"auth", "login"});
    for (int i = 0; i < 100 && sandbox_->requests(kCreate, "corvane") < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    p->signal(SIGKILL);
    p->wait();
  }
  // 2. Killed while polling.
  {
    auto p = start({"auth", "login"});
    ASSERT_TRUE(p->waitForErr(kPrompt));
    p->signal(SIGKILL);
    p->wait();
  }
  // 3. Killed after the session was stored, before the acknowledgement arrived.
  sandbox_->control(
      "POST", "/_sandbox/faults",
      R"({"server":"corvane","route":"POST /client/v1/device-authorizations/*/acknowledge","delayMs":5000})");
  {
    auto p = start({"auth", "login"});
    ASSERT_TRUE(p->waitForErr(kPrompt));
    approve();
    for (int i = 0;
         i < 200 && sandbox_->requests("POST /client/v1/device-authorizations/*/acknowledge", "corvane") < 1;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    p->signal(SIGKILL);
    p->wait();
  }
  // The rerun only acknowledges the stored session.
  auto done = run({"auth", "login", "--json"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  // The creation cut short was sent once more under the same transaction id; no other was opened.
  EXPECT_EQ(sandbox_->requests(kCreate, "corvane"), 2);
  EXPECT_EQ(sandbox_->requests("POST /client/v1/device-authorizations/recover", "corvane"), 2);
  run({"auth", "logout"});
}

TEST_F(Auth, SecondProcessGetsLockedAfterTenSeconds) {
  auto p = start({"auth", "login"});
  ASSERT_TRUE(p->waitForErr(kPrompt));
  auto second = run({"auth", "status", "--json"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(
      second.out,
      "{\"error\":{\"code\":\"CREDENTIAL_LOCKED\",\"message\":\"其他 CLI 进程正在处理会话，请稍后重试\","
      "\"retryable\":true}}\n");
  approve();
  EXPECT_EQ(p->wait().status, 0);
  run({"auth", "logout"});
}

TEST_F(Auth, LogoutWhenThePlatformIsUnreachable) {
  ASSERT_EQ(login().status, 0);
  sandbox_->control("POST", "/_sandbox/faults",
                    R"({"server":"corvane","route":"POST /client/v1/native/auth/revoke","status":503})");
  auto out = run({"auth", "logout"});
  EXPECT_EQ(
      out.err,
      "AUTH_REMOTE_REVOKE_UNKNOWN: 本地会话已清理，但无法确认 Corvane 远端撤销；请在 Corvane 检查设备会话\n");
  EXPECT_EQ(run({"auth", "status"}).err, "AUTH_REQUIRED: 请先运行 kelto auth login\n");
}

TEST_F(Auth, NeedsTheMediaApi) {
  auto e = env();
  e["KELTO_API_URL"] = "";
  auto o = kelto({"auth", "status"}, e, home_.path());
  EXPECT_EQ(o.err, "CONFIG_MISSING: 请设置 KELTO_API_URL 以验证登录身份\n");
}

}  // namespace
}  // namespace kelto::e2e
