/*
 * Checks vault behaviour specific to POSIX systems: refusing to open without a configuration
 * directory, the mode of the lock directory, and waiting for a lock that a forked process holds.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth/vault_fixture.h"
#include "platform/lock.h"

namespace kelto::auth {
namespace {

// Windows always has a roaming application-data folder, whatever the environment says.
TEST_F(VaultTest, NewNeedsAConfigurationDirectory) {
  auto v = Vault::New(
      cfg_, "desktop", [](std::string_view) { return std::string(); },
      std::make_unique<test::MemoryKeyring>(entries_));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "CREDENTIAL_STORE_UNAVAILABLE");
}

TEST_F(VaultTest, LockDirectoryIsOwnerOnly) {
  ASSERT_TRUE(load());  // creates the lock directory
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/kelto/locks").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(VaultTest, WaitsForAnotherProcessToRelease) {
  ASSERT_TRUE(load());  // creates the lock directory
  // The child sends one byte after trying the lock. Without that signal the parent could save
  // first and never meet a held lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the destructors and exit handlers inherited from
  // the test process. Its lock goes when the process ends, about 300 ms after the byte is sent.
  if (child == 0) {
    auto lock = platform::LockFile::open(vault_->lockPath());
    const char ok = lock && lock->tryLock() == platform::LockAttempt::Acquired ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so a child that dies early makes the read return 0
  // instead of blocking.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_TRUE(save(signedIn())) << "the second process retries until the first lets go";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace kelto::auth
