// A credential store that stopped answering: kelto in a session of its own (scripts/with-keyring: a
// private bus and keyring daemon) whose daemon is stopped before kelto starts, so no other test waits on
// it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"

namespace kelto::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Stops the daemon, runs kelto in the background and writes its process id to the file; continues the
// daemon once kelto has ended and exits with kelto's status.
constexpr const char* kStopped = R"(kelto=$1 pidfile=$2; shift 2
kill -STOP "$WITH_KEYRING_DAEMON_PID"
"$kelto" "$@" &
echo $! >"$pidfile"
wait $!; status=$?
kill -CONT "$WITH_KEYRING_DAEMON_PID"
exit $status)";

class StoppedStore : public ::testing::Test {
 protected:
  // Starts `kelto auth status`; returns once kelto is waiting on the store.
  void start() {
    const std::map<std::string, std::string> settings = {{"KELTO_API_URL", "https://127.0.0.1:9"},
                                                         {"KELTO_CORVANE_URL", "https://127.0.0.1:9"},
                                                         {"KELTO_APP_ID", "kelto-test"}};
    p_ = std::make_unique<Process>(
        KELTO_WITH_KEYRING,
        std::vector<std::string>{"sh", "-c", kStopped, "sh", KELTO_BIN, pidFile_, "auth", "status"},
        keltoEnv(settings, home_.path()));
    started_ = Clock::now();
    for (int i = 0; i < 600 && pid_ <= 0; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream(pidFile_) >> pid_;
    }
    ASSERT_GT(pid_, 0) << "kelto did not start";
    // The lock file appears just before the first store call.
    const std::string locks = home_.path() + "/.config/kelto/locks";
    for (int i = 0; i < 600 && (!std::filesystem::exists(locks) || std::filesystem::is_empty(locks)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(std::filesystem::is_empty(locks));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::kill(pid_, 0), 0) << "kelto ended without an answer from the store";
  }

  // How long kelto takes to end from now, up to `limit`.
  Clock::duration untilEnded(Clock::duration limit) {
    const auto from = Clock::now();
    while (::kill(pid_, 0) == 0 && Clock::now() - from < limit) std::this_thread::sleep_for(5ms);
    return Clock::now() - from;
  }

  TempDir home_;
  const std::string pidFile_ = home_.path() + "/kelto.pid";
  std::unique_ptr<Process> p_;
  Clock::time_point started_;
  int pid_ = -1;
};

// The bus would wait 25 s for each call; the generous bounds below are far from that, and from the
// store's own limit of a few seconds. The speed goal (100 ms from the interrupt) is measured in bench/.
TEST_F(StoppedStore, AnInterruptEndsTheCommandAsCancelled) {
  ASSERT_NO_FATAL_FAILURE(start());
  ::kill(pid_, SIGINT);
  EXPECT_LT(untilEnded(30s), 3s);
  auto o = p_->wait(60);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "AUTH_CANCELLED: 登录已中断；再次运行 auth login 可恢复未结束的授权\n");
}

TEST_F(StoppedStore, WithoutAnInterruptTheStoreCallRunsOutOfTime) {
  ASSERT_NO_FATAL_FAILURE(start());
  untilEnded(60s);
  EXPECT_LT(Clock::now() - started_, 20s);
  auto o = p_->wait(60);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("CREDENTIAL_STORE_UNAVAILABLE: ")) << o.err;
}

}  // namespace
}  // namespace kelto::e2e
