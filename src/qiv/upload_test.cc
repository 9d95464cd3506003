/*
 * Runs the uploader against the in-memory service and judges it by three things: the result it
 * returns, the requests and PUTs the service counted, and the record left on disk. Many tests work
 * in two phases: a fault or a setting stops an upload midway, the resume identifier is taken from
 * the progress line, and Resume or Abort then continues from the record. The service's logs and
 * the recorded waits grow during a test, so a test clears them before the phase it wants to
 * measure. Time comes from the fixture's fake clock, which lets tests check pauses and time limits
 * exactly.
 */
#include "qiv/upload.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/binding.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "qiv/failure.h"
#include "qiv/upload_fixture.h"

namespace kelto::qiv {
namespace {

using namespace std::chrono_literals;
using test::Capture;
using test::TempDir;

TEST_F(UploadTest, SingleUploadFinishesAndResumesWithoutRequests) {
  const std::string file = source("clip.png", 100);
  auto done = uploader.Upload(ctx, file, "ns", "素材/clip.png");
  ASSERT_TRUE(done) << done.error().text();
  // Compares the whole progress text, so a successful upload may leave nothing there but the
  // resume line.
  EXPECT_EQ(lines.text, "上传恢复编号：" + done->resumeId + "\n");
  EXPECT_EQ(done->object.size, 100);
  // The file holds plain letters, so the media type can only have come from the name.
  EXPECT_EQ(done->object.content_type, "image/png");
  EXPECT_EQ(qiv.puts.size(), 1u);
  EXPECT_EQ(qiv.count("POST /v1/namespaces/ns/uploads"), 1);
  const auto stored = decodeRecord(recordText(done->resumeId));
  ASSERT_TRUE(stored && stored->object);
  EXPECT_EQ(*stored->object, done->object);

  // With the source deleted and the log emptied, the second call can succeed only from the object
  // saved in the record.
  std::filesystem::remove(file);
  qiv.requests.clear();
  auto again = uploader.Resume(ctx, done->resumeId);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->object, done->object);
  EXPECT_TRUE(qiv.requests.empty());
}

TEST_F(UploadTest, EightMebibytesIsOnePieceAndOneByteMoreGoesInParts) {
  auto single = uploader.Upload(ctx, source("a.bin", 8388608), "ns", "a.bin");
  ASSERT_TRUE(single) << single.error().text();
  // The prefix would also match authorize and confirm requests, so a count of one shows that no
  // parts were used.
  EXPECT_EQ(qiv.count("POST /v1/uploads/"), 1) << "complete only";
  qiv.requests.clear();
  qiv.puts.clear();
  auto parts = uploader.Upload(ctx, source("b.bin", 8388609), "ns", "b.bin");
  ASSERT_TRUE(parts) << parts.error().text();
  // 8388609 is 2 * 4194304 + 1: two full parts and a third of one byte, which the size check below
  // looks for at index 2.
  EXPECT_EQ(qiv.puts.size(), 3u);
  for (const auto& [url, n] : qiv.puts) EXPECT_EQ(n, 1) << url;
  const auto stored = decodeRecord(recordText(parts->resumeId));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->parts->size(), 3u);
  EXPECT_EQ((*stored->parts)[2].size, 1);
  EXPECT_EQ(stored->partSize, 4194304);
}

TEST_F(UploadTest, InterruptedPartsAreNotSentTwice) {
  int confirms = 0;
  qiv.fault = [&](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    // The counter moves only on confirm requests. The first confirmation passes and the second is
    // refused, at a point where part 2's bytes have already gone up.
    if (path.ends_with("/confirm") && ++confirms == 2)
      return ControlOutcome{409, errCode(Code::Conflict), 0s, false};
    return std::nullopt;
  };
  auto first = uploader.Upload(ctx, source("c.bin", 3 * 4194304), "ns", "c.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "QIV_CONFLICT");
  // The full-width colon takes three bytes in UTF-8, hence the 3; the identifier after it has 32
  // characters. The failed upload returns no identifier, so the progress line is where the test
  // gets it.
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  auto saved = decodeRecord(recordText(id));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->parts->size(), 1u) << "only the confirmed part is listed";

  qiv.fault = nullptr;
  auto resumed = uploader.Resume(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const std::string up = "https://bytes.test/" + saved->uploadId;
  EXPECT_EQ(qiv.puts[up + "/1"], 1);
  EXPECT_EQ(qiv.puts[up + "/2"], 2) << "sent, not confirmed, sent again";
  // One PUT over both runs: part 3 was still queued when the first run failed, and its transfer
  // was dropped before any byte was read.
  EXPECT_EQ(qiv.puts[up + "/3"], 1);
}

TEST_F(UploadTest, PartsGoUpFourAtATimeEachConfirmedAsItsTransferEnds) {
  auto done = uploader.Upload(ctx, source("six.bin", 6 * 4194304), "ns", "six.bin");
  ASSERT_TRUE(done) << done.error().text();
  // Six parts would allow a higher peak, so four is the uploader's own limit.
  EXPECT_EQ(qiv.inFlightPeak, 4u);
  const std::string up = "/v1/uploads/up-" + done->resumeId.substr(0, 8) + "/parts/";
  // The position of a request in the log. A request that was not made gets the position past the
  // end, which makes a "less than" check on it fail.
  const auto at = [&](const std::string& request) {
    return std::find(qiv.requests.begin(), qiv.requests.end(), request) - qiv.requests.begin();
  };
  // Part 2 is authorized while part 1's bytes are on their way; part 5 waits for a place.
  EXPECT_LT(at("POST " + up + "2/authorize"), at("POST " + up + "1/confirm"));
  EXPECT_LT(at("POST " + up + "4/authorize"), at("POST " + up + "1/confirm"));
  // Parts 1 to 4 fill the four places, so part 5 cannot be authorized until part 1 has ended and
  // been confirmed.
  EXPECT_GT(at("POST " + up + "5/authorize"), at("POST " + up + "1/confirm"));
  for (const auto& [url, n] : qiv.puts) EXPECT_EQ(n, 1) << url;
  const auto stored = decodeRecord(recordText(done->resumeId));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->parts->size(), 6u);
}

TEST_F(UploadTest, PartsConfirmedOutOfOrderResumeWithoutSendingOneTwice) {
  // Parts 1 to 4 start together. Part 4 ends first and frees a place for part 5, which is then the
  // latest and ends next; part 3 follows and is refused.
  qiv.lastFirst = true;  // the last part started ends first
  qiv.fault = [](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    if (path.ends_with("/parts/3/confirm")) return ControlOutcome{409, errCode(Code::Conflict), 0s, false};
    return std::nullopt;
  };
  auto first = uploader.Upload(ctx, source("gap.bin", 5 * 4194304), "ns", "gap.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "QIV_CONFLICT");
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  auto saved = decodeRecord(recordText(id));
  ASSERT_TRUE(saved);
  std::vector<std::int64_t> listed;
  for (const Part& p : *saved->parts) listed.push_back(p.part_number);
  // Parts 4 and 5 ended first and were confirmed; 3 was refused, 1 and 2 were still on their way.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{4, 5})) << "only the confirmed parts, a gap before them";
  // A list that starts at part 4 is a valid record: the parts need not be contiguous or begin at
  // 1.
  EXPECT_TRUE(validForResume(*saved, id));

  qiv.fault = nullptr;
  auto resumed = uploader.Resume(ctx, id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const std::string up = "https://bytes.test/" + saved->uploadId;
  EXPECT_EQ(qiv.puts[up + "/4"], 1) << "a confirmed part is not sent again";
  EXPECT_EQ(qiv.puts[up + "/3"], 2) << "sent, not confirmed, sent again";
  EXPECT_EQ(qiv.puts[up + "/5"], 1);
  // The resumed run adds parts 1, 2 and 3 to the two that were already listed.
  EXPECT_EQ(decodeRecord(recordText(id))->parts->size(), 5u);
}

TEST_F(UploadTest, AFileRewrittenWhilePartsGoUpIsNeverCompleted) {
  const std::string file = source("w.bin", 3 * 4194304);
  int puts = 0;
  qiv.midPut = [&] {
    // The hook runs once per PUT, so the file is rewritten halfway through the second one, when
    // all three parts have already been hashed and started.
    if (++puts != 2) return;
    // Same size, other bytes, a later modification time.
    const auto at = std::filesystem::last_write_time(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(3 * 4194304, 'z');
    // Sets the time a full second ahead, because a quick rewrite could otherwise keep the old time
    // on a file system with coarse timestamps.
    std::filesystem::last_write_time(file, at + 1s);
  };
  auto done = uploader.Upload(ctx, file, "ns", "w.bin");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "UPLOAD_SOURCE_CHANGED");
  // Three authorizations and three confirmations make six; a completion would have been the
  // seventh. The confirmations pass, so it is the look at the source before completion that stops
  // the upload.
  EXPECT_EQ(qiv.count("POST /v1/uploads/up-"), 6) << "each part authorized and confirmed, no completion";
  EXPECT_FALSE(qiv.requests.back().ends_with("/complete")) << qiv.requests.back();
}

TEST_F(UploadTest, AnExpiredTargetIsRenewedOnce) {
  // The first PUT is refused, the create is repeated under the same key for a fresh target, and
  // the second PUT succeeds. That makes the two creates counted below.
  qiv.expiredTargets = 1;
  auto once = uploader.Upload(ctx, source("d.bin", 10), "ns", "d.bin");
  ASSERT_TRUE(once) << once.error().text();
  EXPECT_EQ(qiv.count("POST /v1/namespaces/"), 2);
  // Now the renewed target is refused as well, and the uploader reports the expiry instead of
  // asking for a third.
  qiv.expiredTargets = 2;
  auto twice = uploader.Upload(ctx, source("e.bin", 10), "ns", "e.bin");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "QIV_TARGET_EXPIRED");
}

TEST_F(UploadTest, DeferredCompletionIsPolled) {
  qiv.defer = true;
  auto done = uploader.Upload(ctx, source("f.bin", 10), "ns", "f.bin");
  ASSERT_TRUE(done) << done.error().text();
  // The operation has already succeeded when it is first polled, so one poll is enough.
  EXPECT_EQ(qiv.count("GET /v1/operations/op-1"), 1);

  qiv.operationState = "running";
  waits.clear();
  auto pending = uploader.Upload(ctx, source("g.bin", 10), "ns", "g.bin");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, "UPLOAD_PENDING");
  EXPECT_TRUE(pending.error().retryable);
  // The uploader pauses 120 times before it gives up and reports the completion as pending.
  EXPECT_EQ(waits.size(), 120u);
  // Searches from the end, because the first upload's identifier is in the same text.
  const std::string id = lines.text.substr(lines.text.rfind("：") + 3, 32);
  EXPECT_EQ(decodeRecord(recordText(id))->operationId, "op-1") << "a later resume polls again";

  qiv.operationState = "succeeded";
  // The operation has succeeded by now, but the answer names op-2 while the record holds op-1. The
  // uploader must not accept the object of another operation.
  qiv.operationIdSeen = "op-2";
  auto other = uploader.Resume(ctx, id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "UPLOAD_RECORD_INVALID");
}

TEST_F(UploadTest, ControlRetriesWaitLongerWhenTheServiceAsks) {
  int throttled = 0;
  qiv.fault = [&](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    if (path.ends_with("/uploads") && throttled++ < 2) {
      // The counter has already been raised here, so 1 means the first refusal. That one names no
      // delay, the second asks for 3 seconds, and the third create goes through.
      return ControlOutcome{429, errCode(Code::RateLimited), throttled == 1 ? 0s : 3s, true};
    }
    return std::nullopt;
  };
  auto done = uploader.Upload(ctx, source("h.bin", 10), "ns", "h.bin");
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(waits.size(), 2u);
  // Without a delay from the service the uploader uses its own pause of 250 ms; the second time
  // the 3 seconds asked for are longer and win.
  EXPECT_EQ(waits[0], 250ms);
  EXPECT_EQ(waits[1], 3000ms);
}

TEST_F(UploadTest, ResumeRefusesAChangedSourceBeforeSendingIt) {
  qiv.fault = [](const std::string&, const std::string& path) -> std::optional<ControlOutcome> {
    // Fails the completion without allowing a retry. The bytes are at the service by then, and the
    // record stays unfinished for the resumes below.
    if (path.ends_with("/complete")) return ControlOutcome{0, errCode(Code::Unavailable), 0s, false};
    return std::nullopt;
  };
  const std::string file = source("i.bin", 1000);
  auto first = uploader.Upload(ctx, file, "ns", "i.bin");
  ASSERT_FALSE(first);
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  const auto time = std::filesystem::last_write_time(file);
  struct Case {
    std::string label;
    std::function<void()> edit;
  } cases[] = {
      {"other size", [&] { std::ofstream(file, std::ios::app) << "x"; }},
      {"other time", [&] { std::filesystem::last_write_time(file, time + 1s); }},
      {"same size and time, other bytes",
       [&] {
         // Opened for reading and writing, so the file is not truncated: the first byte changes
         // from 'A' to 'Z' and the size stays 1000. With the time put back as well, only hashing
         // the content can reveal the change.
         std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << "Z";
         std::filesystem::last_write_time(file, time);
       }},
      {"gone", [&] { std::filesystem::remove(file); }},
  };
  for (const auto& c : cases) {
    // Each case starts from the original bytes and time, as the edit before it has changed the
    // file.
    source("i.bin", 1000);
    std::filesystem::last_write_time(file, time);
    c.edit();
    qiv.puts.clear();
    auto got = uploader.Resume(ctx, id);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_SOURCE_CHANGED") << c.label;
    EXPECT_TRUE(qiv.puts.empty()) << c.label;
  }
}

TEST_F(UploadTest, ResumeAndAbortRefuseAnotherAccount) {
  qiv.defer = true;
  // A failed operation ends the upload with an error but keeps its record, which gives the account
  // checks something to work on.
  qiv.operationState = "failed";
  auto first = uploader.Upload(ctx, source("j.bin", 10), "ns", "j.bin");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "UPLOAD_FAILED");
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  // The service now reports another user, while the record still names global-1.
  qiv.identity.globalUserId = "global-2";
  auto resumed = uploader.Resume(ctx, id);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().code, "AUTH_ACCOUNT_MISMATCH");
  EXPECT_EQ(resumed.error().message, "恢复记录与当前应用或用户不一致");
  EXPECT_EQ(uploader.Abort(ctx, id).error().code, "AUTH_ACCOUNT_MISMATCH");
}

TEST_F(UploadTest, RecordsThatCannotBeResumed) {
  auto done = uploader.Upload(ctx, source("k.bin", 10), "ns", "k.bin");
  ASSERT_TRUE(done);
  const std::string id = done->resumeId;
  // Starts from a real finished record and takes out the object and the operation, so that it
  // counts as unfinished. Otherwise Resume could return the object without a request, and Abort
  // would refuse it as finished.
  UploadRecord base = *decodeRecord(recordText(id));
  base.object.reset();
  base.operationId.clear();
  struct Case {
    std::string label;
    std::function<void(UploadRecord&)> edit;
    // Whether Abort refuses the record too. Of these cases it does so just for a foreign
    // identifier; the other defects stop a resume but must not keep a user from abandoning the
    // upload.
    bool abortRefused;
  } cases[] = {
      {"version 2", [](UploadRecord& r) { r.version = 2; }, false},
      {"another identifier", [](UploadRecord& r) { r.resumeId = std::string(32, 'f'); }, true},
      {"bad key", [](UploadRecord& r) { r.key = "a//b"; }, false},
      {"10001 parts", [](UploadRecord& r) { r.parts->resize(10001); }, false},
      {"a relative source path", [](UploadRecord& r) { r.file = "k.bin"; }, false},
      {"part 0",
       [](UploadRecord& r) {
         r.parts->push_back(Part{0, 10, r.checksum, "e"});
       },
       false},
      {"a part listed twice",
       [](UploadRecord& r) {
         r.parts->assign(2, Part{1, 10, r.checksum, "e"});
       },
       false},
  };
  for (const auto& c : cases) {
    UploadRecord r = base;
    c.edit(r);
    // Written anew for each case, because an abort that succeeds removes the file.
    writeRecord(id, encodeRecord(r));
    qiv.requests.clear();
    auto got = uploader.Resume(ctx, id);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_RECORD_INVALID") << c.label;
    EXPECT_TRUE(qiv.requests.empty()) << c.label;
    // Compares the file byte for byte: a refused record must be left exactly as it was found.
    EXPECT_EQ(recordText(id), encodeRecord(r)) << c.label << ": nothing is saved before the check";
    const Status aborted = uploader.Abort(ctx, id);
    EXPECT_EQ(!aborted && aborted.error().code == "UPLOAD_RECORD_INVALID", c.abortRefused) << c.label;
  }
  // A record without its part list is refused by resume only.
  writeRecord(id, R"({"version":1,"resumeId":")" + id + R"(","size":10,"namespace":"ns","key":"k"})");
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID");
  // Broken JSON, JSON that is not an object, and a size given as a string. None of them can be
  // read as a record, so Abort refuses them as well.
  for (const std::string& text : {std::string("{"), std::string("[]"), std::string(R"({"size":"10"})")}) {
    writeRecord(id, text);
    EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID") << text;
    EXPECT_EQ(uploader.Abort(ctx, id).error().code, "UPLOAD_RECORD_INVALID") << text;
  }
}

TEST_F(UploadTest, AbortEndsTheRecord) {
  auto done = uploader.Upload(ctx, source("l.bin", 10), "ns", "l.bin");
  ASSERT_TRUE(done);
  EXPECT_EQ(uploader.Abort(ctx, done->resumeId).error().code, "UPLOAD_RECORD_INVALID") << "finished";
  EXPECT_TRUE(std::filesystem::exists(records + "/" + done->resumeId + ".json"));

  // A record saved before any create reached the service: abort creates (finding it) and deletes.
  UploadRecord r = *decodeRecord(recordText(done->resumeId));
  // A second record under its own identifier, since the first is finished. Without an upload id,
  // part size and object it looks as it did before the service answered the first create.
  r.resumeId = std::string(32, 'a');
  r.uploadId.clear();
  r.partSize = 0;
  r.object.reset();
  ASSERT_TRUE(RecordStore(records, clock.clock()).save(r));
  qiv.requests.clear();
  ASSERT_TRUE(uploader.Abort(ctx, r.resumeId));
  // The abort needs an upload id to delete, and this record has none, so a create has to come
  // first to obtain it.
  ASSERT_EQ(qiv.requests.size(), 2u);
  EXPECT_TRUE(qiv.requests[0].starts_with("POST /v1/namespaces/ns/uploads"));
  EXPECT_TRUE(qiv.requests[1].starts_with("DELETE /v1/uploads/"));
  EXPECT_FALSE(std::filesystem::exists(records + "/" + r.resumeId + ".json"));
  EXPECT_EQ(uploader.Resume(ctx, r.resumeId).error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_TRUE(std::filesystem::exists(records + "/" + r.resumeId + ".lock")) << "lock files stay";
}

TEST_F(UploadTest, ServiceAnswersThatBreakTheRecord) {
  struct Case {
    std::string label;
    std::function<void(FakeService&)> edit;
    // 8388609 bytes, one above the single-PUT limit, so that the part size matters. With parts of
    // 1 byte the file would need 8388609 of them against a maximum of 10000. With the huge size, a
    // count rounded up as size + part size - 1 would overflow 64 bits. The last size is one byte
    // more than the file.
    std::size_t size;
  } cases[] = {
      {"max_parts below the parts needed", [](FakeService& s) { s.partSize = 1; }, 8388609},
      {"a part size near the 64-bit limit",
       [](FakeService& s) { s.partSize = std::numeric_limits<std::int64_t>::max() - 1; }, 8388609},
      {"a part larger than the file", [](FakeService& s) { s.partSize = 8388610; }, 8388609},
  };
  for (const auto& c : cases) {
    c.edit(qiv);
    auto got = uploader.Upload(ctx, source("m.bin", c.size), "ns", "m.bin");
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().code, "UPLOAD_RECORD_INVALID") << c.label;
  }
}

// Needs no service: the function compares two values. Each case changes one thing in a matching
// object, apart from the one that empties the optional fields together.
TEST(ValidateObject, ComparesWhatTheRecordKnows) {
  UploadRecord r;
  r.namespace_ = "ns";
  r.key = "k";
  r.size = 10;
  r.contentType = "text/plain";
  r.checksum = "sum";
  r.appId = "app-test";
  r.globalUserId = "global-1";
  const Object good{"ns", "k", "v-1", 10, "sum", "text/plain", "e", "app-test", "user", "global-1"};
  // Edits a copy, so the cases do not affect one another.
  const auto with = [&](auto edit) {
    Object o = good;
    edit(o);
    return o;
  };
  struct Case {
    std::string label;
    Object object;
    bool valid;
  } cases[] = {
      {"complete", good, true},
      {"without checksum, app and owner",
       with([](Object& o) { o.checksum_sha256 = o.app_id = o.owner_id = o.owner_type = ""; }), true},
      {"owner not a user", with([](Object& o) { o.owner_type = "service"; }), false},
      {"other owner", with([](Object& o) { o.owner_id = "global-2"; }), false},
      {"other size", with([](Object& o) { o.size = 11; }), false},
      {"other type", with([](Object& o) { o.content_type = "image/png"; }), false},
      {"other checksum", with([](Object& o) { o.checksum_sha256 = "x"; }), false},
      {"bad version id", with([](Object& o) { o.version_id = "v/1"; }), false},
      {"other etag", with([](Object& o) { o.etag = "x"; }), true},
  };
  // The entity tag is not compared, so a different one still passes, while a slash in the version
  // id is refused as malformed.
  for (const auto& c : cases) EXPECT_EQ(validateObject(r, c.object).has_value(), c.valid) << c.label;
}

TEST_F(UploadTest, NewRecordShape) {
  // Refuses every request, so the file on disk shows the record as it was saved before the first
  // answer.
  qiv.fault = [](const std::string&, const std::string&) -> std::optional<ControlOutcome> {
    return ControlOutcome{400, errCode(Code::RequestRejected), 0s, false};
  };
  auto got = uploader.Upload(ctx, source("n.bin", 10), "ns", "n.bin");
  ASSERT_FALSE(got);
  const std::string id = lines.text.substr(lines.text.find("：") + 3, 32);
  const std::string text = recordText(id);
  // Matches the raw text to its closing brace, so these two fields must come last and the empty
  // part list must be written out.
  EXPECT_NE(text.find(R"("multipart":false,"parts":[]})"), std::string::npos) << text;
  // Values that only the service can supply must be left out, not written as empty strings or
  // zeros.
  for (const char* absent : {"uploadId", "partSize", "operationId", "object"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  for (const auto& entry : std::filesystem::directory_iterator(records)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "no temporary file is left";
  }
}

TEST_F(UploadTest, LocksRefuseBadIdentifiersAndWaitForTheHolder) {
  // One character short; the next line has the right length but an upper-case letter. Both are
  // refused before the record directory is created.
  EXPECT_EQ(uploader.Resume(ctx, std::string(31, 'a')).error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_EQ(uploader.Abort(ctx, std::string(31, 'a') + "A").error().code, "UPLOAD_RECORD_INVALID");
  EXPECT_FALSE(std::filesystem::exists(records)) << "nothing is created for a bad identifier";

  const std::string id(32, 'b');
  ASSERT_TRUE(platform::makePrivateDirs(records));
  // Creates the lock file by hand. With the file present and held, Resume has to wait for it
  // although there is no record.
  auto holder = platform::LockFile::open(records + "/" + id + ".lock");
  ASSERT_TRUE(holder);
  ASSERT_EQ(holder->tryLock(), platform::LockAttempt::Acquired);
  const platform::Time start = clock.at;
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_LOCKED");
  // The start was read from the same fake clock, so the five seconds are the time the uploader
  // spent waiting for the lock.
  EXPECT_GE(clock.at - start, 5s) << "attempts on the uploader's clock for 5 s";
  EXPECT_EQ(waits.front(), 50ms);
  holder->unlock();
  // The error changes from locked to invalid: Resume now gets past the lock and finds that there
  // is no record.
  EXPECT_EQ(uploader.Resume(ctx, id).error().code, "UPLOAD_RECORD_INVALID")
      << "no record, but the lock was taken";
}

}  // namespace
}  // namespace kelto::qiv
