/*
 * Checks how upload records are stored and judged, along with the helpers that count parts and
 * accept names. Most record tests start from one valid record, break a single detail in its text
 * or its fields, and expect a refusal. The refusal can then only come from that detail, so
 * sample() itself has to stay valid.
 */
#include "qiv/record.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelto::qiv {
namespace {

// The numbers fit together: 10 bytes in parts of 4 make parts of 4, 4 and 2 bytes. Parts 1 and 3
// are listed and part 2 is missing, which gives the tests a record with a gap.
UploadRecord sample() {
  UploadRecord r;
  r.resumeId = std::string(32, 'a');
  r.appId = "app-test";
  r.identityId = "identity-1";
  r.globalUserId = "global-1";
  r.file = platform::absolutePath("clip.bin").value();
  r.size = 10;
  r.modifiedAt = 1;
  r.checksum = "sum";
  r.namespace_ = "ns";
  r.key = "k";
  r.contentType = "application/octet-stream";
  r.multipart = true;
  r.uploadId = "up-1";
  r.partSize = 4;
  r.parts = std::vector<Part>{{1, 4, "s1", "e1"}, {3, 2, "s3", "e3"}};
  r.object = Object{"ns", "k", "v-1", 10, "sum", "application/octet-stream", "e", "", "", ""};
  return r;
}

// The stored text with the first `from` replaced by `to`.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = encodeRecord(sample());
  const auto at = text.find(from);
  // Names the missing pattern in the test output before replace throws on npos, as it would if the
  // stored spelling changed.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(DecodeRecord, ReadsBackWhatItWroteAndNothingSpeltOtherwise) {
  const auto back = decodeRecord(encodeRecord(sample()));
  ASSERT_TRUE(back);
  // The comparison is made on the encoded text, so it covers what is stored without needing
  // equality on the record type.
  EXPECT_EQ(encodeRecord(*back), encodeRecord(sample()));
  EXPECT_TRUE(decodeRecord(edited(R"("version":1,)", R"("version":1,"note":"x",)")))
      << "unknown members pass";

  const struct {
    const char* label;
    std::string text;
  } refused[] = {
      {"a repeated member", edited(R"("size":10,)", R"("size":10,"size":11,)")},
      {"a member in another case", edited(R"("size":10,)", R"("SIZE":10,)")},
      {"a member twice by case", edited(R"("size":10,)", R"("size":10,"Size":11,)")},
      {"a part's member in another case", edited(R"({"part_number":3)", R"({"Part_Number":3)")},
      {"a part's member twice", edited(R"("etag":"e3")", R"("etag":"e3","etag":"e4")")},
      {"an object's member in another case", edited(R"("version_id")", R"("Version_Id")")},
  };
  for (const auto& c : refused) EXPECT_FALSE(decodeRecord(c.text)) << c.label;
}

TEST(ValidForResume, TheSourceAndThePartListAreTheProgramsOwn) {
  const std::string id(32, 'a');
  EXPECT_TRUE(validForResume(sample(), id)) << "a part list with a gap resumes";
  // The edits refer to the sample's layout: index 1 is part 3 of 2 bytes, and part 4 lies beyond
  // the file because 10 / 4 rounds up to 3.
  const struct {
    const char* label;
    std::function<void(UploadRecord&)> edit;
  } cases[] = {
      {"a relative source path", [](UploadRecord& r) { r.file = "clip.bin"; }},
      {"a source path not in its plain form", [](UploadRecord& r) { r.file += "/."; }},
      {"part 0", [](UploadRecord& r) { (*r.parts)[0].part_number = 0; }},
      {"a part listed twice", [](UploadRecord& r) { (*r.parts)[1].part_number = 1; }},
      {"parts out of order", [](UploadRecord& r) { std::swap((*r.parts)[0], (*r.parts)[1]); }},
      {"a part beyond the file", [](UploadRecord& r) { (*r.parts)[1].part_number = 4; }},
      {"an empty part", [](UploadRecord& r) { (*r.parts)[1].size = 0; }},
      {"parts without a part size", [](UploadRecord& r) { r.partSize = 0; }},
      {"no part list", [](UploadRecord& r) { r.parts.reset(); }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one edit from hiding the next.
    UploadRecord r = sample();
    c.edit(r);
    EXPECT_FALSE(validForResume(r, id)) << c.label;
  }
}

TEST(PartCount, RoundsUpWithoutOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(partCount(8388609, 4194304), 3);
  EXPECT_EQ(partCount(8388608, 4194304), 2);
  // Adding the part size to the file size before dividing would overflow here, so the rounding has
  // to be done another way.
  EXPECT_EQ(partCount(8388609, kMax - 1), 1);
  EXPECT_EQ(partCount(kMax, kMax), 1);
  EXPECT_EQ(partCount(kMax, 1), kMax);
}

TEST(Names, KeysNamespacesAndIdentifiers) {
  const std::vector<std::string> bad = {
      "a//b", "/a", "a/", "a/./b", "a/../b", "..", "a\\b", "a\tb", "", std::string(769, 'k'), "\xff"};
  for (const std::string& key : bad) {
    EXPECT_FALSE(validKey(key)) << key;
  }
  EXPECT_TRUE(validKey("素材/文件名"));
  // Together with the 769-byte key above, this pins the limit at 768 bytes.
  EXPECT_TRUE(validKey(std::string(768, 'k')));
  EXPECT_TRUE(validNamespace("sandbox"));
  EXPECT_FALSE(validNamespace("Sandbox"));
  EXPECT_FALSE(validNamespace("1ns"));
  EXPECT_FALSE(validResumeId(std::string(31, 'a')));
  // The length is right at 32, so the capital letter alone decides.
  EXPECT_FALSE(validResumeId(std::string(31, 'a') + "A"));
  EXPECT_TRUE(validResumeId(std::string(32, 'a')));
}

}  // namespace
}  // namespace kelto::qiv
