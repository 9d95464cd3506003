/*
 * Runs the file operations against real files in a temporary directory and checks both the results
 * and the exact failure codes. Links, times and modes are set up with direct system calls, so the
 * expected state does not depend on the code under test. Within a test, later steps build on the
 * files earlier ones left, so their order matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/failed.h"
#include "testing/temp_dir.h"

namespace kelto::platform {
namespace {

using test::failed;

// GoogleTest builds a new fixture object for each test, so each has its own dir_.
class FsTest : public ::testing::Test {
 protected:
  // Reads through readSmallFile, which these tests thereby cover too. A failed read, or a file
  // above 1024 bytes, gives a marker text that shows up in the mismatch message.
  static std::string contents(const std::string& path) {
    auto text = readSmallFile(path, 1024);
    return text ? *text : "<unreadable>";
  }

  test::TempDir dir_;
};

TEST(PathTest, AbsolutePathAndItsParts) {
  // The relative cases depend on where the test is started, so their expected values are built
  // from the working directory at run time.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a//./b/", "/a/b"}, {"/a/../b", "/a/../b"},  // ".." stays: a link may lie before it
      {"/", "/"},       {"/.", "/"},          {"f.txt", cwd + "/f.txt"}, {"./d/f.txt", cwd + "/d/f.txt"},
      {".", cwd},
  };
  for (const auto& c : cases) EXPECT_EQ(absolutePath(c.in), c.out) << c.in;
  EXPECT_EQ(failed(absolutePath("")), FileFailure::Other);

  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(parentDir("/a/b.txt"), "/a");
  EXPECT_EQ(baseName("/b.txt"), "b.txt");
  EXPECT_EQ(parentDir("/b.txt"), "/");
}

TEST_F(FsTest, StatusFollowsAFinalLinkOnlyWhenAsked) {
  const std::string file = dir_.file("f", "12345");
  // A time with nanoseconds that no coarser clock would produce.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  // UTIME_OMIT leaves the access time alone; only the modification time is set.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir_ / "link").c_str()), 0);
  // "gone" is never created, so lstat finds this link while stat fails on its target.
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);

  auto followed = fileStatus(dir_ / "link", FinalLink::Follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, FileType::Regular);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->modifiedNs, 1'700'000'000'123'456'789);
  auto direct = fileStatus(file, FinalLink::NoFollow);
  ASSERT_TRUE(direct);
  // The path through the link and the direct path must show the same identity, as they name one
  // file.
  EXPECT_EQ(std::pair(direct->device, direct->inode), std::pair(followed->device, followed->inode));

  auto link = fileStatus(dir_ / "link", FinalLink::NoFollow);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, FileType::SymbolicLink);
  // The link has an inode of its own, which proves that it was not followed.
  EXPECT_NE(link->inode, followed->inode);

  EXPECT_EQ(fileStatus(dir_ / "dangling", FinalLink::NoFollow)->type, FileType::SymbolicLink);
  EXPECT_EQ(failed(fileStatus(dir_ / "dangling", FinalLink::Follow)), FileFailure::NotFound);
  EXPECT_EQ(failed(fileStatus(dir_ / "none", FinalLink::NoFollow)), FileFailure::NotFound);
  EXPECT_EQ(fileStatus(dir_.path(), FinalLink::Follow)->type, FileType::Directory);
}

// A link never replaces what is there, however it got there; a rename does.
TEST_F(FsTest, LinkRefusesAnExistingTargetAndRenameReplacesIt) {
  const std::string fresh = dir_.file("fresh", "new bytes");
  const std::string old = dir_.file("old", "old bytes");
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), (dir_ / "dangling").c_str()), 0);

  // The dangling link is the harder case: a check that followed it would find nothing there and
  // take the name for free.
  for (const char* target : {"old", "dangling"}) {
    EXPECT_EQ(failed(linkFile(fresh, dir_ / target)), FileFailure::Exists) << target;
  }
  EXPECT_EQ(contents(old), "old bytes");
  EXPECT_EQ(fileStatus(dir_ / "dangling", FinalLink::NoFollow)->type, FileType::SymbolicLink);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone")) << "nothing was created through the link";

  // From here "fresh" and "linked" are two names of one file, which the check after the removal
  // relies on.
  ASSERT_TRUE(linkFile(fresh, dir_ / "linked"));
  EXPECT_EQ(contents(dir_ / "linked"), "new bytes");
  EXPECT_EQ(failed(linkFile(dir_ / "none", dir_ / "other")), FileFailure::NotFound);

  // The target is "old", not "linked": renaming onto another name of the same file would do
  // nothing and leave "fresh" behind.
  ASSERT_TRUE(renameFile(fresh, old));
  EXPECT_EQ(contents(old), "new bytes");
  EXPECT_EQ(failed(renameFile(fresh, old)), FileFailure::NotFound);

  ASSERT_TRUE(removeFile(old));
  EXPECT_EQ(failed(removeFile(old)), FileFailure::NotFound);
  EXPECT_EQ(contents(dir_ / "linked"), "new bytes") << "the other name keeps the file";
  EXPECT_FALSE(removeFile(dir_.path())) << "never a directory";

  // Only success can be seen here; whether the entries would survive a power loss is beyond this
  // test.
  EXPECT_TRUE(syncDir(dir_.path()));
  EXPECT_EQ(failed(syncDir(dir_ / "none")), FileFailure::NotFound);
}

TEST_F(FsTest, MakePrivateDirsCreatesOwnerOnlyParents) {
  const std::string path = dir_ / "a/b/c";
  ASSERT_TRUE(makePrivateDirs(path));
  EXPECT_EQ(test::TempDir::mode(dir_ / "a"), 0700u);
  EXPECT_EQ(test::TempDir::mode(path), 0700u);
  // The trailing slash adds a last part ending in "/", which is skipped, and mkdir on the existing
  // directories gives EEXIST.
  EXPECT_TRUE(makePrivateDirs(path + "/")) << "existing directories are fine";

  dir_.file("file", "x");
  // Two ways to fail: here mkdir reports EEXIST and the directory check rejects the file; for
  // "file/sub" mkdir itself fails, as a file cannot be a parent.
  EXPECT_FALSE(makePrivateDirs(dir_ / "file"));
  EXPECT_FALSE(makePrivateDirs(dir_ / "file/sub"));
}

// Lock files and records live in the directory: one that others may write to is not used.
TEST_F(FsTest, MakePrivateDirsRefusesADirectoryOthersCanWrite) {
  // 0770 lets the group write, 0703 lets others write; either alone must be enough for a refusal.
  for (const mode_t m : {0770u, 0703u}) {
    const std::string path = dir_ / ("shared" + std::to_string(m));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The umask would usually strip the write bits from a mode given to mkdir, so chmod sets them
    // afterwards.
    ASSERT_EQ(::chmod(path.c_str(), m), 0);
    EXPECT_EQ(failed(makePrivateDirs(path)), FileFailure::Refused) << std::oct << m;
  }
  // Others may read and enter this one; only write access counts against a directory.
  const std::string readable = dir_ / "readable";
  ASSERT_EQ(::mkdir(readable.c_str(), 0755), 0);
  EXPECT_TRUE(makePrivateDirs(readable));

  // Giving a directory to another user generally takes root, so this part is left out otherwise.
  // The mode is unchanged, so the owner alone causes the refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(readable.c_str(), 4242, 4242), 0);
    EXPECT_EQ(failed(makePrivateDirs(readable)), FileFailure::Refused) << "a directory of another user";
  }
}

}  // namespace
}  // namespace kelto::platform
