/*
 * Checks the answer readers against literal JSON: one test feeds answers they must accept and
 * looks at the fields that come out, the other feeds wrong types that must give nullopt. Both
 * build their input with doc(), so a slip in the JSON itself is reported as a parse failure.
 */
#include "qiv/answers.h"

#include <string>

#include <gtest/gtest.h>

#include "json/document.h"

namespace kelto::qiv {
namespace {

json::Value doc(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  // After a failed parse the test goes on with a default value, so an empty result is never
  // dereferenced.
  return v ? *v : json::Value();
}

TEST(Answers, ReadLenientlyWhatTheServiceSends) {
  // Names in any case, unknown members ignored.
  const auto started = readInitiation(doc(
      R"({"UPLOAD_ID":"up-1","mode":"multipart","state":"staging","part_size":4194304,"max_parts":10000,)"
      R"("upload_target":{"url":"https://b.test/1","Method":"PUT","headers":{"Content-Type":"x"}},"extra":1})"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->upload_id, "up-1");
  EXPECT_EQ(started->part_size, 4194304);
  EXPECT_EQ(started->upload_target.method, "PUT");
  EXPECT_EQ(started->upload_target.headers.at("Content-Type"), "x");

  // This answer has no part_size and no upload_target, yet it reads: a missing member is not a
  // wrong type.
  const auto single = readInitiation(doc(R"({"upload_id":"up-2","mode":"single","state":"completed"})"));
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->upload_target.url.empty()) << "no target reads as an empty one";

  const auto status =
      readUploadStatus(doc(R"({"upload":{"upload_id":"up-1","expected_size":9,"state":"staging"},)"
                           R"("parts":[{"part_number":2,"size":4,"checksum_sha256":"s","etag":"e"}]})"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->expected_size, 9);
  ASSERT_EQ(status->parts.size(), 1u);
  EXPECT_EQ(status->parts[0], (Part{2, 4, "s", "e"}));

  // With an operation in place of an object, the id is filled and object stays nullopt.
  const auto deferred = readCompletion(doc(R"({"operation":{"operation_id":"op-1"}})"));
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->operation_id, "op-1");
  EXPECT_FALSE(deferred->object);

  const auto done = readOperation(doc(
      R"({"operation_id":"op-1","state":"succeeded","result":{"object":{"namespace":"ns","key":"k","size":1}}})"));
  ASSERT_TRUE(done && done->object);
  EXPECT_EQ(done->object->key, "k");
  EXPECT_EQ(readPartTarget(doc(R"({"upload_target":{"url":"https://b.test/2"}})"))->url, "https://b.test/2");
}

TEST(Answers, RefuseAMemberOfTheWrongType) {
  // Quoted digits are not converted: "4194304" as text is refused, while the bare number in the
  // test above is read.
  EXPECT_FALSE(readInitiation(doc(R"({"part_size":"4194304"})"))) << "a number as text";
  EXPECT_FALSE(readInitiation(doc(R"({"upload_target":{"headers":{"A":1}}})"))) << "a header that is no text";
  EXPECT_FALSE(readPartTarget(doc(R"({"upload_target":"https://b.test"})")));
  EXPECT_FALSE(readUploadStatus(doc(R"({"upload":{"expected_size":true}})")));
  EXPECT_FALSE(readUploadStatus(doc(R"({"parts":[{"part_number":"1"}]})")));
  EXPECT_FALSE(readCompletion(doc(R"({"operation":{"operation_id":7}})")));
  // The wrong type sits two levels down and still makes the whole answer nullopt, rather than only
  // leaving object unset.
  EXPECT_FALSE(readOperation(doc(R"({"result":{"object":[]}})")));
  EXPECT_FALSE(readOperation(doc("[]"))) << "not an object";
}

}  // namespace
}  // namespace kelto::qiv
