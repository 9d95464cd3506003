// The credential stores other than the Secret Service, end to end: the kernel keyring where there is no
// session bus (sign-in, a paid task, two processes at once, a used-up key quota, refused key system
// calls), and a credential helper named by KELTO_CREDENTIAL_HELPER (in place of every other store; one
// that fails, hangs or answers garbage).
#include <gtest/gtest.h>
#include <keyutils.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "auth/vault.h"
#include "harness.h"
#include "json/document.h"

namespace kelto::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kUnavailable =
    "CREDENTIAL_STORE_UNAVAILABLE: 系统凭证库不可用或已锁定；请启用或解锁当前用户的凭证服务\n";
const std::string kUnavailableJson =
    "{\"error\":{\"code\":\"CREDENTIAL_STORE_UNAVAILABLE\",\"message\":\"系统凭证库不可用或已锁定；"
    "请启用或解锁当前用户的凭证服务\",\"retryable\":false}}\n";

class Stores : public SandboxSuite {
 protected:
  void SetUp() override {
    bare({"auth", "logout"});
    sandbox_->control("POST", "/_sandbox/reset", "{}");
    sandbox_->control("POST", "/_sandbox/auth", R"({"intervalSeconds":1,"autoApprove":true})");
    sandbox_->control("POST", "/_sandbox/tasks", R"({"stepSeconds":0})");
  }
  void TearDown() override { bare({"auth", "logout"}); }

  // kelto's environment in a session without a bus (as over SSH or in a container), `extra` added.
  std::map<std::string, std::string> bareEnv(const std::map<std::string, std::string>& extra = {}) {
    auto env = sandbox_->env();
    for (const auto& [name, value] : extra) env[name] = value;
    auto all = keltoEnv(env, home_.path());
    all.erase("DBUS_SESSION_BUS_ADDRESS");
    return all;
  }
  Outcome bare(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    return runProcess(KELTO_BIN, args, bareEnv(extra));
  }

  // The service name of the sandbox's scope in every store.
  std::string service() {
    const auto& env = sandbox_->env();
    const config::Public cfg{
        env.at("KELTO_API_URL"), env.at("KELTO_CORVANE_URL"), env.at("KELTO_APP_ID"), {}};
    return "kelto-cli/" + auth::scopeDigest(cfg, "desktop");
  }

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

  // No file below the home (the configuration directory is inside it) holds 16 characters in a row of
  // any credential the sandbox handed out.
  void expectNoCredentialOnDisk() {
    const auto handedOut = secrets();
    ASSERT_GE(handedOut.size(), 3U);
    for (const auto& [path, content] : filesBelow(home_.path())) {
      for (const std::string& secret : handedOut) {
        for (std::size_t at = 0; at + 16 <= secret.size(); ++at) {
          ASSERT_EQ(content.find(secret.substr(at, 16)), std::string::npos)
              << "a piece of a credential in " << path;
        }
      }
    }
  }

  // The scope's keyring in this user's persistent keyring, -1 when there is none.
  long scopeKeyring() {
    const long persistent = ::keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_PROCESS_KEYRING);
    if (persistent < 0) return -1;
    return ::keyctl_search(static_cast<key_serial_t>(persistent), "keyring", service().c_str(), 0);
  }

  // A paid task from a fresh quote.
  void paidTask() {
    auto quote = bare({"quotes", "create", "--model", "aurelle-image-3", "--prompt", "a lighthouse at dawn",
                       "--budget-points", "100", "--json"});
    ASSERT_EQ(quote.status, 0) << quote.err;
    const std::string path = home_.path() + "/quote.json";
    writeFile(path, quote.out);
    auto task = bare(
        {"tasks", "create", "--input", "@" + path, "--idempotency-key", "kernel-store-key-000001", "--json"});
    ASSERT_EQ(task.status, 0) << task.err;
    EXPECT_TRUE(field(task.out, "id").starts_with("tsk_")) << task.out;
  }
};

TEST_F(Stores, WithoutASessionBusTheKernelKeyringKeepsTheSignIn) {
  auto in = bare({"auth", "login", "--json"}, {{"KELTO_DEBUG", "1"}});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(in.out.starts_with("{\"data\":{\"appId\":\"kelto-sandbox\"")) << in.out;
  const std::string user = std::to_string(::geteuid());
  EXPECT_NE(in.err.find("kelto debug: credential store: kernel keyring (the persistent keyring of user " +
                        user + "), as there is no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n"),
            std::string::npos)
      << in.err;

  auto status = bare({"auth", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  ASSERT_NO_FATAL_FAILURE(paidTask());

  // The pieces are keys of the scope's keyring: the possessor and the user may use them, nobody else.
  const long ring = scopeKeyring();
  ASSERT_GE(ring, 0) << "no keyring of the scope";
  const long state = ::keyctl_search(static_cast<key_serial_t>(ring), "user", "state", 0);
  ASSERT_GE(state, 0);
  for (const long key : {ring, state}) {
    char* description = nullptr;
    ASSERT_GE(::keyctl_describe_alloc(static_cast<key_serial_t>(key), &description), 0);
    // "type;uid;gid;perm;description", perm in hexadecimal: possessor, user, group, other.
    std::smatch m;
    const std::string text = description;
    std::free(description);
    ASSERT_TRUE(std::regex_match(text, m, std::regex("[a-z]+;" + user + ";[0-9-]+;([0-9a-f]{8});.*")))
        << text;
    EXPECT_EQ(m[1].str().substr(4), "0000") << "group and others get nothing: " << text;
    EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16) & KEY_USR_READ, KEY_USR_READ) << text;
  }
  expectNoCredentialOnDisk();

  auto out = bare({"auth", "logout", "--json"});
  EXPECT_EQ(out.out,
            "{\"data\":{\"localCleared\":true,\"remoteRevoked\":true,\"remoteRevocation\":\"confirmed\"}}\n");
  EXPECT_LT(scopeKeyring(), 0) << "signing out removes the scope's keyring";
  EXPECT_EQ(bare({"auth", "status"}).err, "AUTH_REQUIRED: 请先运行 kelto auth login\n");
  expectNoCredentialOnDisk();
}

// A session bus that offers no Secret Service (nothing on it can start one) is no store either.
TEST_F(Stores, ABusWithoutASecretServiceLeavesTheKernelKeyring) {
  const std::string config = home_.path() + "/bus.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                home_.path() +
                "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  Process bus("/usr/bin/dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address"}, {});
  std::string address;
  for (int i = 0; i < 200 && address.empty(); ++i) {
    bus.finished();
    std::this_thread::sleep_for(20ms);
    const std::string printed = bus.output();
    if (printed.find('\n') != std::string::npos) address = printed.substr(0, printed.find('\n'));
  }
  ASSERT_FALSE(address.empty()) << "the bus did not start";
  auto env = bareEnv({{"KELTO_DEBUG", "1"}});
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  auto o = runProcess(KELTO_BIN, {"auth", "status"}, env);
  EXPECT_EQ(withoutDebug(o.err), "AUTH_REQUIRED: 请先运行 kelto auth login\n");
  EXPECT_TRUE(
      std::regex_search(o.err, std::regex("kelto debug: credential store: kernel keyring \\(the persistent "
                                          "keyring of user [0-9]+\\), as there is no Secret Service on the "
                                          "session bus: ")))
      << o.err;
}

TEST_F(Stores, TwoProcessesAtOnceShareTheKernelKeyring) {
  // Every use refreshes: each process rewrites the state under the lock while the other waits.
  sandbox_->control("POST", "/_sandbox/auth",
                    R"({"intervalSeconds":1,"autoApprove":true,"accessTtlSeconds":20})");
  ASSERT_EQ(bare({"auth", "login"}).status, 0);
  std::vector<std::unique_ptr<Process>> running;
  for (int i = 0; i < 2; ++i)
    running.push_back(std::make_unique<Process>(
        KELTO_BIN, std::vector<std::string>{"auth", "status", "--json"}, bareEnv()));
  for (auto& p : running) {
    auto o = p->wait();
    EXPECT_EQ(o.status, 0) << o.err;
  }
  auto after = bare({"auth", "status", "--json"});
  EXPECT_EQ(after.status, 0) << after.err;
  // Once at the end of the sign-in, then once for each status.
  EXPECT_EQ(sandbox_->requests("POST /client/v1/native/auth/refresh", "corvane"), 4);
}

TEST_F(Stores, RefusedKeySystemCallsAreAnUnavailableStore) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "login"}, {"auth", "status"}}) {
    std::vector<std::string> wrapped = {KELTO_BIN};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    auto quiet = runProcess(KELTO_DENY_KEY_CALLS, wrapped, bareEnv());
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, kUnavailable);
    auto told = runProcess(KELTO_DENY_KEY_CALLS, wrapped, bareEnv({{"KELTO_DEBUG", "1"}}));
    EXPECT_EQ(withoutDebug(told.err), kUnavailable);
    EXPECT_NE(
        told.err.find("kelto debug: credential store unavailable: no session bus (DBUS_SESSION_BUS_ADDRESS "
                      "is not set); keyctl(KEYCTL_GET_PERSISTENT) failed: Operation not permitted; the key "
                      "system calls are refused here"),
        std::string::npos)
        << told.err;
  }
  EXPECT_EQ(sandbox_->requests("POST /client/v1/device-authorizations", "corvane"), 0);
}

// A copy of kelto with no module beside it, and then with one that others may change: the debug lines
// name the reason and the paths.
TEST_F(Stores, AMissingOrRefusedModuleNamesItsReasonAndPaths) {
  const std::string dir = home_.path() + "/bin";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(KELTO_BIN, dir + "/kelto");
  auto env = bareEnv({{"KELTO_DEBUG", "1"}});
  auto missing = runProcess(dir + "/kelto", {"auth", "status"}, env);
  EXPECT_EQ(withoutDebug(missing.err), kUnavailable);
  std::smatch m;
  if (!std::regex_search(
          missing.err, m,
          std::regex("kelto debug: credential store unavailable: no session bus "
                     "\\(DBUS_SESSION_BUS_ADDRESS is not set\\); no module kelto-keyring-kernel\\.so "
                     "in " +
                     dir + " nor in (/[^ ]+/kelto)\n"))) {
    if (missing.err.find("no module") == std::string::npos)
      GTEST_SKIP() << "a module is installed: " << missing.err;
    FAIL() << missing.err;
  }
  // With a session bus, the Secret Service's module is looked for first, at the same two places.
  auto withBus = runProcess(dir + "/kelto", {"auth", "status"}, keltoEnv(sandbox_->env(), home_.path()));
  EXPECT_EQ(withoutDebug(withBus.err), kUnavailable);
  auto told = runProcess(dir + "/kelto", {"auth", "status"},
                         keltoEnv({{"KELTO_DEBUG", "1"},
                                   {"KELTO_API_URL", sandbox_->env().at("KELTO_API_URL")},
                                   {"KELTO_CORVANE_URL", sandbox_->env().at("KELTO_CORVANE_URL")},
                                   {"KELTO_APP_ID", "kelto-sandbox"}},
                                  home_.path()));
  EXPECT_NE(told.err.find("no module kelto-keyring-secret.so in " + dir + " nor in " + m[1].str() +
                          "; no module kelto-keyring-kernel.so in " + dir),
            std::string::npos)
      << told.err;

  const std::string planted = dir + "/kelto-keyring-kernel.so";
  std::filesystem::copy_file(std::filesystem::path(KELTO_BIN).parent_path() / "kelto-keyring-kernel.so",
                             planted);
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  auto refused = runProcess(dir + "/kelto", {"auth", "status"}, env);
  EXPECT_EQ(withoutDebug(refused.err), kUnavailable);
  EXPECT_NE(
      refused.err.find("; refused " + planted + ": it may be written by its group or others (mode 0666)\n"),
      std::string::npos)
      << refused.err;
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  auto loaded = runProcess(dir + "/kelto", {"auth", "status"}, env);
  EXPECT_EQ(withoutDebug(loaded.err), "AUTH_REQUIRED: 请先运行 kelto auth login\n");
}

// A user other than root has the kernel's default quota (200 keys, 20,000 bytes). The test runs kelto
// as a user of its own, signs in, fills that user's quota, and lets the next session check's refresh
// find no room: a clear failure, and the stored version whole.
class StoresAsAnotherUser : public Stores {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run kelto as a user of the test's own";
    Stores::SetUp();
    uid_ = std::to_string(3000000 + ::getpid() % 1000000);
    // Signing out as root left root's configuration directory there.
    std::filesystem::remove_all(home_.path() + "/.config");
    ASSERT_EQ(::chown(home_.path().c_str(), static_cast<uid_t>(std::stoul(uid_)),
                      static_cast<gid_t>(std::stoul(uid_))),
              0);
    // The sandbox's CA where that user can read it.
    std::filesystem::copy_file(sandbox_->env().at("SSL_CERT_FILE"), home_.path() + "/ca.pem");
    ::chmod((home_.path() + "/ca.pem").c_str(), 0644);
  }
  void TearDown() override {
    if (uid_.empty()) return;
    as({"/bin/sh", "-c", "keyctl clear @u"});
    asKelto({"auth", "logout"});
  }

  // `args` run as the test's user, in its home.
  Outcome as(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> all = {"--reuid=" + uid_, "--regid=" + uid_, "--clear-groups", "--"};
    all.insert(all.end(), args.begin(), args.end());
    auto env = bareEnv(extra);
    env["SSL_CERT_FILE"] = home_.path() + "/ca.pem";
    return runProcess("/usr/bin/setpriv", all, env);
  }
  Outcome asKelto(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> all = {KELTO_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return as(all, extra);
  }

  // The manifest and the number of keys the scope's keyring holds, as the user's keyctl reads them.
  std::string scopeContents() {
    const std::string script =
        "p=$(keyctl get_persistent @s) && r=$(keyctl search \"$p\" keyring '" + service() +
        "') && keyctl rlist \"$r\" | wc -w && keyctl pipe \"$(keyctl search \"$r\" user state)\"";
    // A key kelto deleted is listed until the kernel frees it a moment later: wait until the keyring
    // holds the manifest and its pieces alone.
    static const std::regex kSettled("^([0-9]+)\n[^\n]*\"count\":([0-9]+)[^\n]*$");
    Outcome o;
    for (int i = 0; i < 100; ++i) {
      o = as({"/usr/bin/keyctl", "session", "-", "/bin/sh", "-c", script});
      std::smatch m;
      if (std::regex_match(o.out, m, kSettled) && std::stoi(m[1]) == std::stoi(m[2]) + 1) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  std::string uid_;
};

TEST_F(StoresAsAnotherUser, AUsedUpQuotaFailsClearlyAndKeepsTheStoredVersion) {
  sandbox_->control("POST", "/_sandbox/auth",
                    R"({"intervalSeconds":1,"autoApprove":true,"accessTtlSeconds":20})");
  auto in = asKelto({"auth", "login"});
  ASSERT_EQ(in.status, 0) << in.err;
  const std::string before = scopeContents();
  ASSERT_NE(before.find("\"generation\""), std::string::npos) << before;

  // Large keys first, then small ones, until the kernel takes no more, again after a pause until a round
  // adds nothing (keys kelto dropped are freed a moment later); then nine small ones go again: room
  // enough for a process to reach its keyrings, not for a piece of the state.
  constexpr const char* kFill = R"sh(i=0
fill() {
  n=0
  while head -c 2000 /dev/zero | keyctl padd user kelto-test-fill-$i @u >/dev/null 2>&1; do i=$((i+1)); n=1; done
  while keyctl add user kelto-test-small-$i x @u >/dev/null 2>&1; do last="$i $last"; i=$((i+1)); n=1; done
}
fill
while sleep 0.3 && fill && [ $n = 1 ]; do :; done
set -- $last
for k in $1 $2 $3 $4 $5 $6 $7 $8 $9; do keyctl unlink "$(keyctl search @u user kelto-test-small-$k)" @u; done
sleep 0.2)sh";
  auto filled = as({"/bin/sh", "-c", kFill});
  ASSERT_EQ(filled.status, 0) << filled.err;
  // The kernel frees them a moment later: wait for the room to show in the user's quota.
  bool room = false;
  std::string quota;
  for (int i = 0; i < 200 && !room; ++i) {
    std::ifstream users("/proc/key-users");
    for (std::string line; std::getline(users, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^ *" + uid_ + ":.* ([0-9]+)/([0-9]+) *$"))) {
        quota = line;
        room = std::stol(m[1]) + 40 <= std::stol(m[2]);
      }
    }
    if (!room) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(room) << "the quota shows no room for the process's own keyrings: " << quota << "\n"
                    << filled.out;

  // The session check refreshes, and the refreshed session finds no room.
  auto status = asKelto({"auth", "status"}, {{"KELTO_DEBUG", "1"}});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(withoutDebug(status.err), kUnavailable);
  EXPECT_TRUE(std::regex_search(
      status.err,
      std::regex("kelto debug: credential store: failed writing an entry: add_key\\(user\\) failed: "
                 "Disk quota exceeded; the kernel's key quota of user " +
                 uid_ + " is used up \\([0-9]+/[0-9]+ keys, [0-9]+/[0-9]+ bytes in use of the quota\\)")))
      << status.err;
  EXPECT_EQ(sandbox_->requests("POST /client/v1/native/auth/refresh", "corvane"), 2);

  // Nothing half-written: the same manifest, and no piece of the failed version left behind.
  as({"/bin/sh", "-c", "keyctl clear @u"});
  EXPECT_EQ(scopeContents(), before);

  // The store still reads: the stored session is found, and its refresh token is the one the platform
  // replaced meanwhile, so the platform ends the session.
  auto again = asKelto({"auth", "status"});
  EXPECT_FALSE(again.err.starts_with("CREDENTIAL_STORE")) << again.err;
  EXPECT_EQ(sandbox_->requests("POST /client/v1/native/auth/refresh", "corvane"), 3);
}

class Helper : public Stores {
 protected:
  void SetUp() override {
    Stores::SetUp();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { helper({"auth", "logout"}); }

  std::map<std::string, std::string> helperEnv(const std::string& mode) {
    auto env = sandbox_->env();
    env["KELTO_CREDENTIAL_HELPER"] = KELTO_TEST_CREDENTIAL_HELPER;
    env["KELTO_TEST_HELPER_DIR"] = dir_;
    if (!mode.empty()) env["KELTO_TEST_HELPER_MODE"] = mode;
    return keltoEnv(env, home_.path());
  }
  // With the session bus and its Secret Service there: the helper is used all the same.
  Outcome helper(const std::vector<std::string>& args, const std::string& mode = "",
                 const std::map<std::string, std::string>& extra = {}) {
    auto env = helperEnv(mode);
    for (const auto& [name, value] : extra) env[name] = value;
    return runProcess(KELTO_BIN, args, env);
  }

  // The entries the helper holds for the sandbox's scope.
  std::size_t entries() {
    std::size_t n = 0;
    for (const auto& [path, content] : filesBelow(dir_)) n += path.ends_with("/calls") ? 0U : 1U;
    return n;
  }

  const std::string dir_ = home_.path() + "/helper";
};

TEST_F(Helper, SignInStatusAndSignOutThroughTheHelper) {
  auto in = helper({"auth", "login", "--json"}, "", {{"KELTO_DEBUG", "1"}});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_TRUE(in.out.starts_with("{\"data\":{\"appId\":\"kelto-sandbox\"")) << in.out;
  EXPECT_NE(in.err.find("kelto debug: credential store: the credential helper " KELTO_TEST_CREDENTIAL_HELPER
                        " (KELTO_CREDENTIAL_HELPER)\n"),
            std::string::npos)
      << in.err;
  EXPECT_GE(entries(), 2U) << "the manifest and a piece";

  // What the helper writes to standard error is the user's to see; its standard output never reaches
  // kelto's.
  auto status = helper({"auth", "status", "--json"}, "loud");
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("{\"data\":{\"appId\":\"kelto-sandbox\"")) << status.out;
  EXPECT_EQ(status.out.find('\n'), status.out.size() - 1) << status.out;
  EXPECT_NE(status.err.find("test helper: get\n"), std::string::npos) << status.err;

  // A process the helper left behind holding its output does not hold kelto.
  const auto start = Clock::now();
  auto lingering = helper({"auth", "status", "--json"}, "linger");
  EXPECT_EQ(lingering.status, 0) << lingering.err;
  EXPECT_LT(Clock::now() - start, 5s);

  // The Secret Service was never asked.
  EXPECT_EQ(run({"auth", "status"}).err, "AUTH_REQUIRED: 请先运行 kelto auth login\n");

  auto out = helper({"auth", "logout", "--json"});
  EXPECT_EQ(out.out,
            "{\"data\":{\"localCleared\":true,\"remoteRevoked\":true,\"remoteRevocation\":\"confirmed\"}}\n");
  EXPECT_EQ(entries(), 0U);
  EXPECT_EQ(helper({"auth", "status"}).err, "AUTH_REQUIRED: 请先运行 kelto auth login\n");
  const std::string calls = readFile(dir_ + "/calls");
  for (const char* op : {"get\n", "store\n", "erase-all\n"})
    EXPECT_NE(calls.find(op), std::string::npos) << op;
}

TEST_F(Helper, AHelperThatFailsOrAnswersGarbageIsAnUnavailableStore) {
  struct Case {
    std::string mode;
    std::string program;
    std::string err;    // what the helper itself shows on standard error
    std::string debug;  // the reason under KELTO_DEBUG
  };
  const Case cases[] = {
      {"fail", KELTO_TEST_CREDENTIAL_HELPER, "test helper: the vault is sealed\n",
       "get exited with status 3"},
      {"garbage", KELTO_TEST_CREDENTIAL_HELPER, "",
       "get answered with something other than its protocol's JSON object"},
      {"", home_.path() + "/no-such-helper", "",
       "cannot run the credential helper " + home_.path() + "/no-such-helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + c.program);
    auto quiet = helper({"auth", "status", "--json"}, c.mode, {{"KELTO_CREDENTIAL_HELPER", c.program}});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, kUnavailableJson) << "nothing the helper wrote reaches standard output";
    EXPECT_EQ(quiet.err, c.err);
    auto told =
        helper({"auth", "login"}, c.mode, {{"KELTO_CREDENTIAL_HELPER", c.program}, {"KELTO_DEBUG", "1"}});
    EXPECT_EQ(withoutDebug(told.err), c.err + kUnavailable);
    EXPECT_NE(told.err.find(c.debug), std::string::npos) << told.err;
  }
  EXPECT_EQ(sandbox_->requests("POST /client/v1/device-authorizations", "corvane"), 0);
}

TEST_F(Helper, AHangingHelperRunsOutOfTimeOrIsInterrupted) {
  {
    const auto start = Clock::now();
    auto o = helper({"auth", "status"}, "hang", {{"KELTO_DEBUG", "1"}});
    const auto took = Clock::now() - start;
    EXPECT_EQ(withoutDebug(o.err), kUnavailable);
    EXPECT_NE(o.err.find("get did not finish within 10 s"), std::string::npos) << o.err;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 20s);
  }
  Process p(KELTO_BIN, {"auth", "status"}, helperEnv("hang"));
  for (int i = 0; i < 200 && readFile(dir_ + "/calls").find("get") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  const auto interrupted = Clock::now();
  p.signal(SIGINT);
  auto o = p.wait(30);
  EXPECT_LT(Clock::now() - interrupted, 3s);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "AUTH_CANCELLED: 登录已中断；再次运行 auth login 可恢复未结束的授权\n");
}

}  // namespace
}  // namespace kelto::e2e
