// Runs against the real stores: the Secret Service of the session bus (scripts/with-keyring provides a
// private one) and the kernel's key retention service, each through the module the build made.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/keyring.h"
#include "platform/keyring_module.h"
#include "testing/failed.h"

namespace kelto::platform {
namespace {

using test::failed;

// Looks only at whether the variable holds text, not whether a bus answers: a stale address gets
// past this and fails the test in open() instead of skipping it.
bool haveSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// Each test gets a freshly loaded store, and keys_ stays null when the test is skipped or the
// module does not load, which TearDown has to allow for.
class StoreFixture : public ::testing::Test {
 protected:
  // The skip and the fatal assertions return from this function only. SetUp has nothing after the
  // call, and GoogleTest does not run the test body once SetUp has skipped or failed fatally.
  void open(const char* module) {
    const bool secret = std::string_view(module) == KELTO_TEST_KEYRING_MODULE;
    if (secret && !haveSessionBus())
      GTEST_SKIP() << "no session bus; run the tests under scripts/with-keyring";
    keys_ = loadKeyring(module);
    ASSERT_NE(keys_, nullptr);
    std::string detail;
    ASSERT_EQ(keys_->open(detail), Reach::Ready) << detail;
    // A service of its own per run, so runs never see each other's entries.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    service_ = "kelto-test/" + std::to_string(::getpid()) + "-" + std::to_string(stamp);
    other_ = service_ + "-other";
  }
  void TearDown() override {
    if (!keys_) return;
    // Covers every service name the tests write under, including the "0" suffix. The result is
    // dropped because a name that was never used is a normal case here.
    for (const auto& s : {service_, service_ + "0", other_}) (void)keys_->DeleteAll(s);
  }

  std::unique_ptr<ModuleKeyring> keys_;
  std::string service_;
  std::string other_;
};

// What every store does alike, whichever module it is.
class StoreTest : public StoreFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override { open(GetParam()); }
};

class SecretKeyringTest : public StoreFixture {
 protected:
  void SetUp() override { open(KELTO_TEST_KEYRING_MODULE); }
};

TEST_P(StoreTest, SetGetReplaceDelete) {
  EXPECT_EQ(failed(keys_->Get(service_, "state")), KeyringFailure::NotFound);
  EXPECT_EQ(failed(keys_->Delete(service_, "state")), KeyringFailure::NotFound);

  ASSERT_TRUE(keys_->Set(service_, "state", R"({"generation":"a","count":1})"));
  EXPECT_EQ(keys_->Get(service_, "state"), R"({"generation":"a","count":1})");
  ASSERT_TRUE(keys_->Set(service_, "state", "second"));
  EXPECT_EQ(keys_->Get(service_, "state"), "second") << "Set replaces the entry";
  EXPECT_EQ(failed(keys_->Get(service_, "other")), KeyringFailure::NotFound) << "names are exact";
  // service_ is a prefix of this name, so a store that matched services by prefix would wrongly
  // find the entry.
  EXPECT_EQ(failed(keys_->Get(service_ + "0", "state")), KeyringFailure::NotFound) << "services are exact";

  ASSERT_TRUE(keys_->Delete(service_, "state"));
  EXPECT_EQ(failed(keys_->Get(service_, "state")), KeyringFailure::NotFound);
  EXPECT_EQ(failed(keys_->Delete(service_, "state")), KeyringFailure::NotFound);
}

TEST_P(StoreTest, DeleteAllRemovesOnlyThatService) {
  for (const char* name : {"state", "generation.g.0", "generation.g.1"}) {
    ASSERT_TRUE(keys_->Set(service_, name, "x"));
  }
  ASSERT_TRUE(keys_->Set(service_ + "0", "state", "longer service name"));
  ASSERT_TRUE(keys_->Set(other_, "state", "other"));

  ASSERT_TRUE(keys_->DeleteAll(service_));
  for (const char* name : {"state", "generation.g.0", "generation.g.1"}) {
    EXPECT_EQ(failed(keys_->Get(service_, name)), KeyringFailure::NotFound) << name;
  }
  EXPECT_EQ(keys_->Get(service_ + "0", "state"), "longer service name");
  EXPECT_EQ(keys_->Get(other_, "state"), "other");

  // DeleteAll treats an empty search as success, where Delete reports NotFound for a missing
  // entry.
  EXPECT_TRUE(keys_->DeleteAll(service_)) << "nothing left to delete is no failure";
  EXPECT_EQ(failed(keys_->DeleteAll("")), KeyringFailure::NotFound);
}

TEST_P(StoreTest, TextIsKeptByteForByteWithinTheLimits) {
  std::string text(2560, 'a');
  // Six bytes replace six, so the text stays at exactly 2560, the most an entry may hold; one more
  // byte below makes 2561 and is refused.
  text.replace(0, 6, "\xe4\xbc\x9a\xe8\xaf\x9d");  // UTF-8 stays as its bytes
  ASSERT_TRUE(keys_->Set(service_, "big", text));
  EXPECT_EQ(keys_->Get(service_, "big"), text);
  EXPECT_EQ(failed(keys_->Set(service_, "big", text + "a")), KeyringFailure::Unavailable);
  EXPECT_EQ(keys_->Get(service_, "big"), text) << "a refused write leaves the entry";

  // Pads the name to exactly 511 bytes: a service_ of 40 gets 471 more. The subtraction is
  // unsigned, so service_ must not be longer than 511.
  const std::string longService = service_ + std::string(511 - service_.size(), 's');
  other_ = longService;  // cleaned up by TearDown
  EXPECT_TRUE(keys_->Set(longService, "state", "x"));
  EXPECT_EQ(failed(keys_->Set(longService + "s", "state", "x")), KeyringFailure::Unavailable);
}

INSTANTIATE_TEST_SUITE_P(Modules, StoreTest,
                         ::testing::Values(KELTO_TEST_KEYRING_MODULE, KELTO_TEST_KERNEL_MODULE),
                         [](const ::testing::TestParamInfo<const char*>& module) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so a module's path could not serve as one.
                           return std::string(std::string_view(module.param) == KELTO_TEST_KEYRING_MODULE
                                                  ? "SecretService"
                                                  : "KernelKeyring");
                         });

TEST_F(SecretKeyringTest, ACancelledRunEndsItsCallsOnceTheGraceIsOver) {
  ASSERT_TRUE(keys_->Set(service_, "state", "kept"));
  Context ctx;
  ctx.cancel();
  (void)keys_->Get(service_, "state");  // sees the cancellation; a store this quick may still answer
  // The grace is 50 ms from when the store first noticed the cancellation. After 200 ms it has run
  // out, so await() returns Cancelled before sending anything, and the Set below cannot change the
  // entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(failed(keys_->Get(service_, "state")), KeyringFailure::Cancelled);
  EXPECT_EQ(failed(keys_->Set(service_, "state", "changed")), KeyringFailure::Cancelled);

  resetInterrupt();
  // A store never forgets a cancellation it has seen, so reading the entry back takes a new one.
  // Get opens it on first use, and TearDown then cleans up through it.
  keys_ = loadKeyring(KELTO_TEST_KEYRING_MODULE);
  ASSERT_NE(keys_, nullptr);
  EXPECT_EQ(keys_->Get(service_, "state"), "kept");
}

TEST(SecretKeyringDeathTest, UnavailableWithoutAReachableBus) {
  // The bus connection is shared within a process once made, so this runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the statement in a re-executed process, so the changed address does
  // not reach the other tests. The failed connection makes open() return Absent, which ensure()
  // turns into Unavailable for both Get and Set. The exit code is 0 only when both report that.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelto-test-bus", 1);
        auto keys = loadKeyring(KELTO_TEST_KEYRING_MODULE);
        const bool unavailable =
            keys && failed(keys->Get("kelto-test/none", "state")) == KeyringFailure::Unavailable &&
            failed(keys->Set("kelto-test/none", "state", "x")) == KeyringFailure::Unavailable;
        std::_Exit(unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelto::platform
