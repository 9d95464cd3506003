/*
 * Tests cancellation with real signals, threads and the wake-up pipe. The flag and pipe belong to
 * the process, not to a Context object, so the fixture resets them after each test. Handlers stay
 * installed once a test has asked for them.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/context.h"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll report the present state without waiting.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class ContextTest : public ::testing::Test {
 protected:
  void TearDown() override { resetInterrupt(); }
  Context ctx_;
};

TEST_F(ContextTest, CancelWakesSleepersAndResetClearsIt) {
  EXPECT_FALSE(ctx_.cancelled());
  EXPECT_TRUE(ctx_.sleepFor(5ms));
  EXPECT_FALSE(readable(ctx_.wakeFd()));

  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);
    ctx_.cancel();
  });
  // The sleep is far longer than the 10 s bound below, so passing shows that the cancellation woke
  // it.
  EXPECT_FALSE(ctx_.sleepFor(60s));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  EXPECT_TRUE(ctx_.cancelled());
  EXPECT_TRUE(readable(ctx_.wakeFd()));  // stays readable for every later wait
  EXPECT_FALSE(ctx_.sleepFor(60s));

  resetInterrupt();
  EXPECT_FALSE(ctx_.cancelled());
  EXPECT_FALSE(readable(ctx_.wakeFd()));
  EXPECT_TRUE(ctx_.sleepFor(1ms));
}

TEST_F(ContextTest, InterruptAndTerminateCancelTheRun) {
  installInterruptHandlers();
  installInterruptHandlers();  // a second call changes nothing
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Without this reset the SIGTERM round would count as a second interrupt and end the test
    // process.
    resetInterrupt();
    ASSERT_FALSE(ctx_.cancelled());
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_TRUE(ctx_.cancelled());
    EXPECT_TRUE(readable(ctx_.wakeFd()));
    EXPECT_FALSE(ctx_.sleepFor(60s));
  }
}

TEST_F(ContextTest, SecondInterruptEndsTheProcess) {
  // The statement runs in a child process, which may die. The two signals differ to show that any
  // second one counts, and the child ends by the later one.
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        ctx_.cancel();  // a cancellation of the program's own is no interrupt
        std::raise(SIGINT);
        const bool survivedFirst = ctx_.cancelled();
        std::raise(SIGTERM);
        std::_Exit(survivedFirst ? 0 : 1);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ContextTest, WriteToClosedPipeFailsInsteadOfKilling) {
  installInterruptHandlers();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelto::platform
