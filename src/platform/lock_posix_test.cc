/*
 * Checks file locks against the real file system: exclusion between two opens and between two
 * processes, release on close or process end, and refusal of files that others could replace. The
 * tests work in the fixture's temporary directory and alternate between two holders, so the order
 * of the attempts matters.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/lock.h"
#include "testing/failed.h"
#include "testing/temp_dir.h"

namespace kelto::platform {
namespace {

using test::failed;

class LockTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(LockTest, TwoOpensInOneProcessExcludeEachOther) {
  const std::string path = dir_ / "x.lock";
  auto a = LockFile::open(path);
  auto b = LockFile::open(path);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::TempDir::mode(path), 0600u);

  EXPECT_EQ(a->tryLock(), LockAttempt::Acquired);
  EXPECT_EQ(b->tryLock(), LockAttempt::Busy);
  a->unlock();
  EXPECT_EQ(b->tryLock(), LockAttempt::Acquired);
  // The unlock cleared a's own flag, so this call asks the system again instead of answering
  // Acquired from memory.
  EXPECT_EQ(a->tryLock(), LockAttempt::Busy);

  // Moving keeps the lock with the descriptor; destroying the holder releases it.
  {
    // The move leaves b without a descriptor, so the end of this block closes the only one and
    // frees the lock.
    LockFile moved = std::move(*b);
    EXPECT_EQ(a->tryLock(), LockAttempt::Busy);
  }
  EXPECT_EQ(a->tryLock(), LockAttempt::Acquired);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file stays after release";

  EXPECT_EQ(failed(LockFile::open(dir_ / "missing/x.lock")), FileFailure::NotFound);
}

// Whoever can replace a lock file, or the directory that holds it, can hold the lock in kelto's place or
// make it create and lock a file elsewhere.
TEST_F(LockTest, RefusesFilesOthersCouldReplace) {
  const std::string target = dir_ / "elsewhere";
  // The link dangles on purpose: an open that followed it would create the target, which is
  // checked for below.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "link.lock").c_str()), 0);
  const std::string groupWritable = dir_.file("group.lock", "");
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0620), 0);
  const std::string worldWritable = dir_.file("world.lock", "");
  ASSERT_EQ(::chmod(worldWritable.c_str(), 0602), 0);
  // The mode is owner-only, so it is the type that gets the fifo refused.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 0777), 0);

  for (const char* name : {"link.lock", "group.lock", "world.lock", "fifo.lock", "shared/x.lock"}) {
    auto lock = LockFile::open(dir_ / name);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error(), FileFailure::Refused) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was not followed";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "shared/x.lock")) << "nothing is created in a shared directory";

  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 0755), 0);
  EXPECT_TRUE(LockFile::open(dir_ / "shared/x.lock")) << "readable by others is fine";
}

TEST_F(LockTest, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::string path = dir_.file("theirs.lock", "");
  // The file is given away first, while the directory is still the caller's, so this refusal comes
  // from the file's owner and the next one from the directory's.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  EXPECT_EQ(failed(LockFile::open(path)), FileFailure::Refused);
  ASSERT_EQ(::chown(dir_.path().c_str(), 4242, 4242), 0);
  EXPECT_EQ(failed(LockFile::open(dir_ / "mine.lock")), FileFailure::Refused)
      << "a directory of another user";
}

TEST_F(LockTest, ChildProcessHoldsLockUntilItEnds) {
  const std::string path = dir_ / "x.lock";
  // The child reports through ready; release carries no data, and closing its write end is the
  // signal to stop.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must drop its copy of release's write end, or its own read would never see end of
  // file.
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

  // Opened after the fork: a descriptor inherited across it would share the open file, and so the
  // lock, with the child.
  auto mine = LockFile::open(path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->tryLock(), LockAttempt::Busy);

  ::close(release[1]);
  int status = 0;
  // Waiting first makes sure the child's descriptors are closed before the next attempt.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mine->tryLock(), LockAttempt::Acquired);
  ::close(ready[0]);
}

}  // namespace
}  // namespace kelto::platform
