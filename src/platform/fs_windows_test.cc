/*
 * Checks the Windows side of the file layer: how paths are made absolute and taken apart, what
 * status, links and renames report, and how temporary files and lock files behave. The tests that
 * touch files each work in a temporary directory of their own. Their steps build on each other, so
 * a later expectation depends on what an earlier step left on disk.
 */
#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "testing/temp_dir.h"

namespace kelto::platform {
namespace {

TEST(WindowsPaths, AbsoluteBaseAndParent) {
  struct Case {
    std::string_view path, absolute, base, parent;
  };
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a\\b", "b", "C:\\a"},
      {"C:/a//./b/", "C:\\a\\b", "b", "C:\\a"},
      {"C:\\a\\..\\b", "C:\\a\\..\\b", "b", "C:\\a\\.."},  // ".." is left to the file system
      {"C:\\", "C:\\", "", "C:\\"},
      {"C:\\x", "C:\\x", "x", "C:\\"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x", "x", "\\\\server\\share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto abs = absolutePath(c.path);
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, c.absolute);
    EXPECT_EQ(baseName(*abs), c.base);
    // A root such as "C:\" has an empty base name and is left out here; the parent of the other
    // rows is taken from the normalised path, not from the input.
    if (!c.base.empty()) {
      EXPECT_EQ(parentDir(*abs), c.parent);
    }
  }
  const auto relative = absolutePath("x\\y");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->substr(1, 2), ":\\") << "against the working directory's drive";
  EXPECT_TRUE(relative->ends_with("\\x\\y")) << *relative;
  EXPECT_EQ(joinPath("C:\\a", "b"), "C:\\a\\b");
  // Unlike absolutePath, joinPath leaves forward slashes as they are, and it adds no second
  // separator after one that is already there.
  EXPECT_EQ(joinPath("C:/a/", "b"), "C:/a/b");
}

TEST(WindowsFiles, StatusTimesLinksAndReplacement) {
  test::TempDir dir;
  const std::string a = dir.file("a.txt", "one");
  const std::string b = dir.file("b.txt", "two");
  auto st = fileStatus(a, FinalLink::Follow);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, FileType::Regular);
  EXPECT_EQ(st->size, 3u);
  // 100-ns ticks since 1601, as nanoseconds since 1970: after 2020, before 2200.
  EXPECT_GT(st->modifiedNs, 1'577'836'800'000'000'000);
  EXPECT_LT(st->modifiedNs, 7'258'118'400'000'000'000);
  EXPECT_EQ(fileStatus(dir.path(), FinalLink::Follow)->type, FileType::Directory);

  EXPECT_EQ(linkFile(a, b).error(), FileFailure::Exists);
  ASSERT_TRUE(linkFile(a, dir / "c.txt"));
  const auto linked = fileStatus(dir / "c.txt", FinalLink::NoFollow);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->inode, st->inode) << "a second name of the same file";
  EXPECT_EQ(linked->device, st->device);

  ASSERT_TRUE(renameFile(b, a)) << "replaces the file there";
  EXPECT_EQ(*readSmallFile(a, 10), "two");
  // The rename took the name b away, so both a status query and a removal must now report it as
  // missing.
  EXPECT_EQ(fileStatus(b, FinalLink::Follow).error(), FileFailure::NotFound);
  EXPECT_EQ(removeFile(b).error(), FileFailure::NotFound);
  EXPECT_TRUE(syncDir(dir.path()));
}

TEST(WindowsFiles, ReadsAtOffsetsLeaveTheWritePositionAlone) {
  test::TempDir dir;
  auto t = File::createTemp(dir.path(), "t-", ".tmp");
  ASSERT_TRUE(t);
  EXPECT_EQ(File::createTemp(dir / "missing", "t-", ".tmp").error(), FileFailure::NotFound);
  ASSERT_TRUE(t->file.write("hello "));
  // Four bytes from offset 1 of "hello " are "ello"; an offset past the end gives 0 bytes, not an
  // error.
  char buf[4];
  auto n = t->file.readAt(1, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "ello");
  EXPECT_EQ(*t->file.readAt(100, buf), 0u);
  // This must land at offset 6, right behind "hello ", despite the reads in between; a moved write
  // position would show in the content checked below.
  ASSERT_TRUE(t->file.write("world"));
  ASSERT_TRUE(t->file.sync());
  ASSERT_TRUE(t->file.close());
  EXPECT_EQ(*readSmallFile(t->path, 100), "hello world");
}

TEST(WindowsLocks, HandlesOfOneProcessExcludeEachOther) {
  test::TempDir dir;
  ASSERT_TRUE(makePrivateDirs(dir / "x\\y"));
  EXPECT_EQ(fileStatus(dir / "x\\y", FinalLink::Follow)->type, FileType::Directory);
  auto first = LockFile::open(dir / "x\\y\\l.lock");
  auto second = LockFile::open(dir / "x\\y\\l.lock");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The second holder gets the lock on its own handle once the first lets go, without opening the
  // file again.
  EXPECT_EQ(first->tryLock(), LockAttempt::Acquired);
  EXPECT_EQ(second->tryLock(), LockAttempt::Busy);
  first->unlock();
  EXPECT_EQ(second->tryLock(), LockAttempt::Acquired);
}

}  // namespace
}  // namespace kelto::platform
