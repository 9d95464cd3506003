/*
 * Exercises File on real files in a temporary directory: reads by offset, status after the path is
 * replaced, and the creation of temporary and held files. Modes are read back from disk, because
 * they depend on both the umask and the later fchmod. The umask belongs to the whole process, so
 * the tests that change it put it back straight after the create call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/failed.h"
#include "testing/temp_dir.h"

namespace kelto::platform {
namespace {

using test::failed;

class FileTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(FileTest, ReadAtReadsByPositionAndStopsAtTheEnd) {
  auto file = File::openRead(dir_.file("src", "0123456789"));
  ASSERT_TRUE(file);
  const struct {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  } cases[] = {
      {0, 4, "0123"},      {6, 4, "6789"},  // exactly to the end
      {8, 4, "89"},                         // short only because the file ends
      {10, 4, ""},                          // at the end
      {11, 4, ""},                          // past it
      {3, 0, ""},                           // nothing asked
      {1ull << 62, 4, ""},                  // far beyond any file
  };
  for (const auto& c : cases) {
    std::array<char, 8> buf{};
    // The span is cut to `want`, so a short count comes from the file's end and not from the
    // buffer's size.
    auto n = file->readAt(c.offset, std::span(buf).first(c.want));
    ASSERT_TRUE(n) << c.offset;
    EXPECT_EQ(std::string(buf.data(), *n), c.got) << c.offset;
  }
  // 2^63 is one past the largest 64-bit off_t, so readAt refuses it even with nothing to read;
  // 2^62 above still fits and simply finds no bytes.
  EXPECT_FALSE(file->readAt(std::uint64_t{1} << 63, std::span<char>()));
  EXPECT_EQ(failed(File::openRead(dir_ / "none")), FileFailure::NotFound);
}

TEST_F(FileTest, StatusDescribesTheOpenFileWhateverItsPathNamesLater) {
  const std::string path = dir_.file("src", "abc");
  auto file = File::openRead(path);
  ASSERT_TRUE(file);
  auto before = file->status();
  ASSERT_TRUE(before);
  // The rename gives the path another inode, while the open descriptor keeps the old one alive
  // with its 3 bytes.
  ASSERT_TRUE(renameFile(dir_.file("other", "longer text"), path));

  auto after = file->status();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 3u);
  EXPECT_EQ(std::pair(after->device, after->inode), std::pair(before->device, before->inode));
  EXPECT_NE(fileStatus(path, FinalLink::Follow)->inode, before->inode);
}

TEST_F(FileTest, TempFilesAreNewOwnerOnlyAndWrittenWhole) {
  // Restored before the first ASSERT, which would return from the test and leave the umask changed
  // for later ones.
  const mode_t oldMask = ::umask(0);  // even a permissive umask must not widen them
  auto a = File::createTemp(dir_.path(), ".upload-", ".tmp");
  auto b = File::createTemp(dir_.path(), ".upload-", ".tmp");
  ::umask(oldMask);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  for (const auto* t : {&*a, &*b}) {
    EXPECT_EQ(parentDir(t->path), dir_.path());
    EXPECT_TRUE(baseName(t->path).starts_with(".upload-") && baseName(t->path).ends_with(".tmp")) << t->path;
    EXPECT_EQ(test::TempDir::mode(t->path), 0600u) << t->path;
  }

  const std::string big(100'000, 'x');
  ASSERT_TRUE(a->file.write("head:"));
  // Continues at the position the first write left, so the file ends up with 100,005 bytes.
  ASSERT_TRUE(a->file.write(big));
  ASSERT_TRUE(a->file.sync());
  ASSERT_TRUE(a->file.close());
  EXPECT_TRUE(a->file.close()) << "closing twice is harmless";
  EXPECT_FALSE(a->file.write("more")) << "a closed file writes nothing";
  EXPECT_EQ(readSmallFile(a->path, 200'000), "head:" + big);

  // Only a name in use is retried; a missing directory ends createTemp on its first attempt.
  EXPECT_EQ(failed(File::createTemp(dir_ / "none", "x", "")), FileFailure::NotFound);
}

TEST_F(FileTest, HeldFilesAreOwnerOnlyUntilGivenTheModeOfNewFiles) {
  auto dir = Directory::open(dir_.path());
  ASSERT_TRUE(dir);
  for (const mode_t mask : {022u, 027u, 077u, 0u}) {
    SCOPED_TRACE(mask);
    const mode_t oldMask = ::umask(mask);
    auto held = File::createHeld(*dir, ".kelto-download-", ".tmp");
    ::umask(oldMask);
    ASSERT_TRUE(held);
    const std::string path = dir_ / held->name;
    EXPECT_EQ(test::TempDir::mode(path), 0600u);
    // createHeld reads this mode before narrowing the file to 0600: mask 027 gives 0640, and 077
    // gives 0600, where permit changes nothing.
    EXPECT_EQ(held->newFileMode, 0666u & ~mask);
    ASSERT_TRUE(held->file.permit(held->newFileMode));
    EXPECT_EQ(test::TempDir::mode(path), 0666u & ~mask);
    ASSERT_TRUE(dir->remove(held->name));
  }
}

TEST_F(FileTest, TempNamesAreUniqueAcrossManyFiles) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // With no prefix or suffix, the random digits are the whole name. Each file is closed at the
    // end of its turn but stays on disk, so later names must differ from all earlier ones.
    auto t = File::createTemp(dir_.path(), "", "");
    ASSERT_TRUE(t);
    names.insert(t->path);
  }
  EXPECT_EQ(names.size(), 200u);
}

}  // namespace
}  // namespace kelto::platform
