/*
 * Calls disableCoreDumps in a child process, reads the settings back from the system there and
 * reports through the exit code, 0 only when they all hold.
 */
#include <sys/resource.h>

#include <cstdlib>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include "platform/process.h"

namespace kelto::platform {
namespace {

bool dumpable() {
#if defined(__linux__)
  // prctl gives -1 on failure, which counts as dumpable and so fails the test.
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
#else
  return false;
#endif
}

TEST(ProcessDeathTest, CoreDumpsAreOff) {
  // A process of its own: the settings cannot be undone.
  EXPECT_EXIT(
      {
        const bool made = disableCoreDumps();
        rlimit core{};
        const bool off = made && ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 &&
                         core.rlim_max == 0 && !dumpable();
        std::_Exit(off ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelto::platform
