/*
 * Checks that a record and its directory are open to their owner alone, using an upload refused at
 * the create, which leaves the record on disk under the identifier the uploader printed.
 */
#include <gtest/gtest.h>

#include "qiv/upload_fixture.h"

namespace kelto::qiv {
namespace {

using test::TempDir;

TEST_F(UploadTest, RecordsAreOwnerOnly) {
  qiv.fault = [](const std::string&, const std::string&) -> std::optional<ControlOutcome> {
    return ControlOutcome{400, errCode(Code::RequestRejected), std::chrono::seconds{0}, false};
  };
  ASSERT_FALSE(uploader.Upload(ctx, source("n.bin", 10), "ns", "n.bin"));
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  EXPECT_EQ(TempDir::mode(records + "/" + id + ".json"), 0600);
  EXPECT_EQ(TempDir::mode(records), 0700);
}

}  // namespace
}  // namespace kelto::qiv
