#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/lock.h"

namespace kelto::platform {
namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kelto-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST_F(LockTest, MakePrivateDirsCreatesOwnerOnlyParents) {
  const std::string path = dir_ + "/a/b/c";
  ASSERT_TRUE(makePrivateDirs(path));
  EXPECT_EQ(mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(mode(path), 0700u);
  EXPECT_TRUE(makePrivateDirs(path + "/")) << "existing directories are fine";

  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(makePrivateDirs(dir_ + "/file"));
  EXPECT_FALSE(makePrivateDirs(dir_ + "/file/sub"));
}

TEST_F(LockTest, TwoOpensInOneProcessExcludeEachOther) {
  const std::string path = dir_ + "/x.lock";
  auto a = LockFile::open(path);
  auto b = LockFile::open(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mode(path), 0600u);

  EXPECT_EQ(a->tryLock(), LockAttempt::Acquired);
  EXPECT_EQ(b->tryLock(), LockAttempt::Busy);
  a->unlock();
  EXPECT_EQ(b->tryLock(), LockAttempt::Acquired);
  EXPECT_EQ(a->tryLock(), LockAttempt::Busy);

  // Moving keeps the lock with the descriptor; destroying the holder releases it.
  {
    LockFile moved = std::move(*b);
    EXPECT_EQ(a->tryLock(), LockAttempt::Busy);
  }
  EXPECT_EQ(a->tryLock(), LockAttempt::Acquired);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file stays after release";

  EXPECT_FALSE(LockFile::open(dir_ + "/missing/x.lock"));
}

TEST_F(LockTest, ChildProcessHoldsLockUntilItEnds) {
  const std::string path = dir_ + "/x.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto lock = LockFile::open(path);
    const char ok = lock && lock->tryLock() == LockAttempt::Acquired ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    char c;
    [[maybe_unused]] auto r = ::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);  // no unlock: ending the process must release the lock
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');

  auto mine = LockFile::open(path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->tryLock(), LockAttempt::Busy);

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mine->tryLock(), LockAttempt::Acquired);
  ::close(ready[0]);
}

}  // namespace
}  // namespace kelto::platform
