/*
 * Tests the locking rules of RecordStore and the naming of its directory on real files under a
 * temporary directory. The fixture's helper runs an action that only notes that it ran, so a test
 * can tell a refusal before the action from a failure after it. Waiting goes through a fake clock,
 * which also records the waits.
 */
#include "qiv/record_store.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kelto::qiv {
namespace {

using namespace std::chrono_literals;

class RecordStoreTest : public ::testing::Test {
 protected:
  Status lockedCode(std::string_view id, bool existing, bool* ran) {
    return store.locked(ctx, id, existing, [ran]() -> Status {
      *ran = true;
      return {};
    });
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  test::TempDir tmp;
  // The order of these members matters: dir is built from tmp, and store from dir and clock.
  std::string dir = tmp / "records";
  test::FakeClock clock;
  RecordStore store{dir, clock.clock()};
  platform::Context ctx;
};

TEST_F(RecordStoreTest, AnIdentifierWithoutARecordLeavesNothingBehind) {
  const std::string id(32, 'c');
  bool ran = false;
  const Status s = lockedCode(id, true, &ran);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(path(id + ".lock")));

  // A new upload's lock is made before its first record; a record without a lock file gets one.
  EXPECT_TRUE(lockedCode(id, false, &ran));
  EXPECT_TRUE(std::filesystem::exists(path(id + ".lock")));
  const std::string other(32, 'd');
  UploadRecord r;
  r.resumeId = other;
  r.parts.emplace();
  ASSERT_TRUE(store.save(r));
  // Reset because the earlier successful call had set it.
  ran = false;
  EXPECT_TRUE(lockedCode(other, true, &ran));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(std::filesystem::exists(path(other + ".lock")));
}

TEST_F(RecordStoreTest, ALockFileThatCannotBeOpenedIsNoLockHeldElsewhere) {
  const std::string id(32, 'e');
  // Something no process can lock stands where the lock file belongs (as in a read-only directory).
  ASSERT_TRUE(std::filesystem::create_directories(path(id + ".lock")));
  bool ran = false;
  // With existing false the check for an unused identifier is skipped, so the call gets as far as
  // the lock file.
  const Status s = lockedCode(id, false, &ran);
  EXPECT_FALSE(ran);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "UPLOAD_RECORD_UNAVAILABLE");
  EXPECT_FALSE(s.error().retryable);
  // A lock reported as busy would have been tried again after a wait; this failure must return at
  // once.
  EXPECT_TRUE(clock.waits.empty()) << "nothing to wait for";
}

TEST(RecordDir, OneDirectoryPerConfiguration) {
  const config::Public a{"https://api.example", "https://corvane.example", "app-a", "ns"};
  config::Public b = a;
  b.appId = "app-b";
  EXPECT_NE(recordDir("/c", a), recordDir("/c", b));
  const std::string uploads = platform::joinPath(platform::joinPath("/c", "kelto"), "uploads");
  EXPECT_TRUE(recordDir("/c", a).starts_with(uploads));
  // The 1 is the separator, and the 32 are the hex digits of the 16 digest bytes.
  EXPECT_EQ(recordDir("/c", a).size(), uploads.size() + 1 + 32);
}

}  // namespace
}  // namespace kelto::qiv
