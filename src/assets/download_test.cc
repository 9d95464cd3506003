/*
 * Runs Client::Download from end to end with a scripted media service, a scripted byte transfer
 * and real files in a temporary directory. A test builds a ticket, queues the answers with
 * scriptTicket(), sets bytes_.steps to what the transfers deliver or fail with, and then checks
 * the error code, the requests and what is left on disk. Ticket expiry is computed from clock_, so
 * the clock has to be right before ticket() is called. The hooks in a step run while the transfer
 * is under way and change files, the clock or the context under the download's feet.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>

#include "assets/client.h"
#include "assets/fakes.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kelto::assets {
namespace {

using namespace std::chrono_literals;
using fakes::kAssetId;
using fakes::ok;
using fakes::sampleAsset;
using test::str;
using test::with;

const std::string& kBytes = fakes::kAssetBytes;
// The same instant serves as the local clock and as the service's Date header, so the two agree
// unless a case says otherwise.
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// A file that cannot be opened reads as "", so comparing with non-empty text also proves that the
// file exists. Binary mode keeps Windows from translating line ends.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream is a temporary, so the file is closed, and its text
// written out, when the statement ends.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class DownloadTest : public fakes::AssetsTest {
 protected:
  DownloadTest() { clock_.at = *platform::parseHTTPDate(kDate); }

  // A ticket that passes every check against sampleAsset(): its size of 11 and version "v1" have
  // to match the asset's. `ahead` counts from clock_ at the moment of the call, not of the
  // download.
  json::Value ticket(std::chrono::seconds ahead = 60s) const {
    const auto d = platform::sha256(kBytes);
    json::Value v = json::Value::object();
    // The checksum has to stay the first member, since the padded-checksum case reads it as
    // members()[0].
    v.add("checksumSha256",
          str(platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), 32))))
        .add("expiresAt", str(platform::formatRFC3339(clock_.at + ahead)))
        .add("headers", json::Value::object())
        .add("method", str("GET"))
        .add("size", json::Value::number("11"))
        .add("url", str("https://files.example/o?sig=1"))
        .add("versionId", str("v1"));
    return v;
  }
  // The media API's two answers of a download: the asset, then a ticket.
  void scriptTicket(const json::Value& t, std::string date = kDate,
                    const json::Value& asset = sampleAsset()) {
    test::Reply ticketReply = ok(t);
    // With an empty date no Date header is set, and the download judges the expiry by the local
    // clock.
    if (!date.empty()) ticketReply.headers = {{"Date", date}};
    // The ticket is queued twice so that a download whose target has expired can ask again; other
    // downloads leave the second one unused.
    server_.script({ok(asset), ticketReply, ticketReply});
  }
  // Nothing but the output (if any) is left in the directory.
  std::vector<std::string> entries() const { return entriesOf(dir_.path()); }
  static std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  std::string out_ = dir_ / "out.wav";
};

TEST_F(DownloadTest, DeliversVerifiedBytesAndNothingElse) {
  scriptTicket(ticket());
  bytes_.steps = {{kBytes}};
  auto a = client_.Download(ctx_, kAssetId, out_, false);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->id, kAssetId);
  EXPECT_EQ(readFile(out_), kBytes);
  // Without overwrite the finished file is linked to its final name, so the temporary name would
  // still be listed here had it not been removed.
  EXPECT_THAT(entries(), testing::ElementsAre("out.wav"));
  const auto s = seen();
  ASSERT_EQ(s.size(), 2U);
  EXPECT_EQ(s[1].method, "POST");
  EXPECT_EQ(s[1].target, "/v1/assets/" + kAssetId + "/download-ticket");
  EXPECT_EQ(bytes_.urls, std::vector<std::string>{"https://files.example/o?sig=1"});
}

TEST_F(DownloadTest, AnExistingOutputIsReplacedOnlyWhenAsked) {
  writeFile(out_, "old");
  std::vector<std::string> taken = {out_};
  // A link to nothing is taken too; where links cannot be made (Windows without the privilege, Wine)
  // there is none to test.
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling", ec);
  if (!ec) taken.push_back(dir_ / "dangling");
  for (const std::string& path : taken) {
    // The target is looked at before the asset is asked for, so no answer needs to be scripted.
    EXPECT_EQ(client_.Download(ctx_, kAssetId, path, false).error().code, "DOWNLOAD_EXISTS");
  }
  EXPECT_TRUE(seen().empty());

  // A wrong body leaves the old file as it was, even with --overwrite.
  scriptTicket(ticket());
  // Also 11 bytes, so the count is right and only the digest can tell it from the asset.
  bytes_.steps = {{"hello worlD"}};
  EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, true).error().code, "DOWNLOAD_INVALID");
  EXPECT_EQ(readFile(out_), "old");

  scriptTicket(ticket());
  bytes_.steps = {{kBytes}};
  ASSERT_TRUE(client_.Download(ctx_, kAssetId, out_, true).has_value());
  EXPECT_EQ(readFile(out_), kBytes);
}

TEST_F(DownloadTest, AFileThatAppearsDuringTheDownloadIsKept) {
  scriptTicket(ticket());
  // The name is free when Download first looks and taken when the file is put in place. The link
  // then fails rather than replacing the other file.
  bytes_.steps = {{.body = kBytes, .during = [this] { writeFile(out_, "theirs"); }}};
  EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, false).error().code, "DOWNLOAD_EXISTS");
  EXPECT_EQ(readFile(out_), "theirs");
  EXPECT_THAT(entries(), testing::ElementsAre("out.wav"));
}

TEST_F(DownloadTest, BytesOtherThanTheAssetsAreNotDelivered) {
  struct Case {
    const char* name;
    fakes::ScriptedBytes::Step step;
  };
  // Against a size of 11, the first body ends at 10 bytes and fails the count, and the second
  // would reach 12 and is refused while it is received. The last body is right, but its header
  // declares 12.
  const std::vector<Case> cases = {
      {"one byte short", {kBytes.substr(1)}},
      {"one byte long", {kBytes + "!"}},
      {"another digest", {"hello worlD"}},
      {"declared length", {.body = kBytes, .headers = {{"Content-Length", "12"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptTicket(ticket());
    bytes_.urls.clear();
    bytes_.steps = {c.step};
    EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, false).error().code, "DOWNLOAD_INVALID");
    EXPECT_TRUE(entries().empty());
  }
  // No byte arrived: the transfer's own error stands.
  scriptTicket(ticket());
  bytes_.steps = {{.error = qiv::errCode(qiv::Code::Unavailable)}};
  EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, false).error().code, "QIV_UNAVAILABLE");
}

TEST_F(DownloadTest, TicketsAreCheckedAgainstTheAssetAndTheServicesClock) {
  // Names a time that many seconds before 10:00:00: late(31) is 09:59:29. The seconds are not
  // zero-padded, so only 1 to 50 give a valid date.
  const auto late = [](int seconds) {
    return std::string("Tue, 15 Dec 2026 09:59:") + std::to_string(60 - seconds) + " GMT";
  };
  struct Case {
    const char* name;
    json::Value ticket;
    std::string date;
    bool ok;
  };
  const auto base = ticket();
  // The limits are 62 s of lifetime and 30 s of clock skew. The late dates use a 30 s ticket to
  // keep the two apart: seen from 09:59:29, an expiry at 10:00:30 is 61 s ahead and within the
  // lifetime, so the skew of 31 s alone refuses it. At 29 s behind, the expiry is 59 s ahead and
  // both limits hold.
  const std::vector<Case> cases = {
      {"60 s ahead", ticket(60s), kDate, true},
      {"without a date the local clock counts", ticket(60s), "", true},
      {"63 s ahead", ticket(63s), kDate, false},
      {"already past", ticket(-1s), kDate, false},
      {"date 31 s behind", ticket(30s), late(31), false},
      {"date 29 s behind", ticket(30s), late(29), true},
      {"unreadable date", ticket(), "yesterday", false},
      {"HEAD", with(base, "method", str("HEAD")), kDate, false},
      {"padded checksum", with(base, "checksumSha256", str(base.members()[0].value.text() + "=")), kDate,
       false},
      {"short checksum", with(base, "checksumSha256", str("AAAA")), kDate, false},
      {"other version", with(base, "versionId", str("v2")), kDate, false},
      {"other size", with(base, "size", json::Value::number("12")), kDate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file delivered by an earlier case would otherwise end this one with DOWNLOAD_EXISTS.
    std::filesystem::remove(out_);
    scriptTicket(c.ticket, c.date);
    bytes_.steps = {{kBytes}};
    const auto a = client_.Download(ctx_, kAssetId, out_, false);
    if (c.ok) {
      EXPECT_TRUE(a.has_value()) << a.error().text();
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().code, "DOWNLOAD_INVALID");
    }
  }
}

TEST_F(DownloadTest, AnExpiredTargetGetsOneFreshTicket) {
  scriptTicket(ticket());
  bytes_.steps = {{.error = qiv::errCode(qiv::Code::TargetExpired)}, {kBytes}};
  ASSERT_TRUE(client_.Download(ctx_, kAssetId, out_, false).has_value());
  EXPECT_EQ(seen().size(), 3U);  // the asset, two tickets
  EXPECT_EQ(bytes_.urls.size(), 2U);

  std::filesystem::remove(out_);
  scriptTicket(ticket());
  bytes_.urls.clear();
  // This single step answers both transfers. The second expiry is not retried, so the transfer's
  // own error comes out after two attempts.
  bytes_.steps = {{.error = qiv::errCode(qiv::Code::TargetExpired)}};
  EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, false).error().code, "QIV_TARGET_EXPIRED");
  EXPECT_EQ(bytes_.urls.size(), 2U);
  EXPECT_TRUE(entries().empty());
}

TEST_F(DownloadTest, WithoutATicketChecksumTheAssetsOwnVerifiesTheBytes) {
  const json::Value noChecksum = with(ticket(), "checksumSha256", str(""));
  const json::Value checked = with(sampleAsset(), "checksumSha256", str(fakes::checksumOf(kBytes)));
  struct Case {
    const char* name;
    json::Value asset;
    json::Value ticket;
    std::string body;
    bool delivered;
  };
  // A digest from either side is enough, but two have to agree. In the last case the bytes match
  // the ticket's digest and are still refused, because the asset names another one.
  const std::vector<Case> cases = {
      {"the asset's checksum", checked, noChecksum, kBytes, true},
      {"another object's bytes of the same size", checked, noChecksum, "hello worlD", false},
      {"no checksum anywhere", sampleAsset(), noChecksum, kBytes, false},
      {"two that agree", checked, ticket(), kBytes, true},
      {"two that differ", with(sampleAsset(), "checksumSha256", str(fakes::checksumOf("other"))), ticket(),
       kBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_);
    scriptTicket(c.ticket, kDate, c.asset);
    // Cleared for each case, so the check after the loop sees the last case alone. That case has
    // to be one that is refused before any transfer.
    bytes_.urls.clear();
    bytes_.steps = {{c.body}};
    const auto a = client_.Download(ctx_, kAssetId, out_, false);
    if (c.delivered) {
      ASSERT_TRUE(a.has_value()) << a.error().text();
      EXPECT_EQ(readFile(out_), kBytes);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().code, "DOWNLOAD_INVALID");
      EXPECT_TRUE(entries().empty());
    }
  }
  // What cannot be verified is not even fetched.
  EXPECT_TRUE(bytes_.urls.empty());
}

TEST_F(DownloadTest, AnInterruptedBodyReadsAsWhatStoppedIt) {
  struct Case {
    const char* name;
    std::function<void()> midway;
    std::string code;
  };
  // The transfer fails with the same error each time, after 8 of 11 bytes. Download looks at the
  // cancellation first, then at the clock, and passes the transfer's error on only when neither
  // explains the failure.
  const std::vector<Case> cases = {
      {"an interrupt", [this] { ctx_.cancel(); }, "DOWNLOAD_CANCELLED"},
      {"the 30-minute limit", [this] { clock_.at += std::chrono::minutes(30); }, "DOWNLOAD_TIMEOUT"},
      {"a broken connection", nullptr, "QIV_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout case moves the clock by 30 minutes, so it is set back before the next ticket is
    // built from it.
    clock_.at = *platform::parseHTTPDate(kDate);
    scriptTicket(ticket());
    bytes_.steps = {
        {.body = kBytes.substr(0, 8), .error = qiv::errCode(qiv::Code::Unavailable), .midway = c.midway}};
    const auto a = client_.Download(ctx_, kAssetId, out_, false);
    // Undoes the cancellation, which would otherwise decide the next case as well. It comes before
    // the assertion because a failure there leaves the test.
    platform::resetInterrupt();
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code, c.code);
    EXPECT_TRUE(a.error().retryable);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(DownloadTest, AnOutputThatNamesADirectoryIsRefusedBeforeAnyRequest) {
  std::filesystem::create_directory(dir_ / "new");
  // Made absolute, "new/" would read as a file called "new", so the path is judged as it was
  // typed. Overwriting makes no difference to that.
  for (const std::string& output :
       {dir_ / "new/", dir_ / "new//", dir_ / "new/.", dir_ / "new/..", std::string(".")}) {
    SCOPED_TRACE(output);
    for (const bool overwrite : {false, true}) {
      EXPECT_EQ(client_.Download(ctx_, kAssetId, output, overwrite).error().code, "INPUT_INVALID");
    }
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_THAT(entries(), testing::ElementsAre("new"));
  EXPECT_TRUE(entriesOf(dir_ / "new").empty());
}

TEST_F(DownloadTest, TheFileGoesWhereItsDirectoryWasWhenTheBytesBegan) {
  // `cur` leads to realA while the body streams, then to realB, where a file waits under the name of
  // the temporary file: nothing of realB may become the output.
  std::filesystem::create_directory(dir_ / "realA");
  std::filesystem::create_directory(dir_ / "realB");
  std::error_code ec;
  // Only finds out whether links can be made here; each round below replaces this link with its
  // own.
  std::filesystem::create_directory_symlink(dir_ / "realA", dir_ / "cur", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  const auto swap = [this] {
    for (const std::string& name : entriesOf(dir_ / "realA")) {
      // The planted file has the temporary file's exact name, so a download that went back through
      // the path would pick it up. Its 11 bytes match the asset's size.
      if (name.starts_with(".kelto-download-")) writeFile(dir_ / ("realB/" + name), "planted!!!!");
    }
    std::filesystem::create_directory_symlink(dir_ / "realB", dir_ / "next");
    // Renaming over `cur` switches the link in one step and uses up `next`, which leaves that name
    // free for the second round.
    std::filesystem::rename(dir_ / "next", dir_ / "cur");
  };
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "--overwrite" : "new file");
    // Removes the link itself, not the directory it leads to.
    std::filesystem::remove(dir_ / "cur");
    std::filesystem::create_directory_symlink(dir_ / "realA", dir_ / "cur");
    std::filesystem::remove(dir_ / "realA/out.wav");
    for (const std::string& name : entriesOf(dir_ / "realB"))
      std::filesystem::remove(dir_ / ("realB/" + name));
    scriptTicket(ticket());
    // The swap comes after the first bytes, when the download has already opened realA and works
    // through that open directory.
    bytes_.steps = {{.body = kBytes, .midway = swap}};
    const auto a = client_.Download(ctx_, kAssetId, dir_ / "cur/out.wav", overwrite);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_THAT(entriesOf(dir_ / "realA"), testing::ElementsAre("out.wav"));
    EXPECT_EQ(readFile(dir_ / "realA/out.wav"), kBytes);
    const auto planted = entriesOf(dir_ / "realB");
    // Exactly one planted file shows that the swap ran and found a temporary file; without it the
    // checks above could pass for nothing.
    ASSERT_EQ(planted.size(), 1U);
    EXPECT_TRUE(planted[0].starts_with(".kelto-download-")) << planted[0];
    EXPECT_EQ(readFile(dir_ / ("realB/" + planted[0])), "planted!!!!");
  }
}

TEST_F(DownloadTest, ATemporaryFileReplacedBesideTheOutputIsNotDelivered) {
  // Whoever may write to the output's directory swaps the temporary name for a file of their own.
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "--overwrite" : "new file");
    bool planted = false;
    scriptTicket(ticket());
    bytes_.steps = {{.body = kBytes, .midway = [&] {
                       for (const std::string& name : entriesOf(dir_.path())) {
                         std::error_code ec;
                         std::filesystem::remove(dir_ / name, ec);
                         // The download still holds the removed file open, so the new file is a
                         // different one under the same name. That difference is what the check
                         // before placing looks for.
                         if (!ec) writeFile(dir_ / name, "planted!!!!");
                         planted = readFile(dir_ / name) == "planted!!!!";
                       }
                     }}};
    const auto a = client_.Download(ctx_, kAssetId, out_, overwrite);
    // Where the system refuses to remove a file in use, nothing was planted and there is nothing
    // to judge.
    if (!planted) GTEST_SKIP() << "a file in use cannot be replaced here";
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code, "DOWNLOAD_WRITE_FAILED");
    // The planted file is gone too, because the clean-up removes whatever bears the temporary
    // name.
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(DownloadTest, TemporaryFilesThatNoProcessHoldsAreRemovedByTheNextDownload) {
  // Where the time of a held file cannot be set (its sharing on Windows), it is kept for being held
  // or for being new: either way it must stay.
  const auto old = [](const std::string& path) {
    std::error_code ec;
    // Two minutes back is old enough for a file to count as abandoned. An error is ignored, as the
    // held file's time may not be settable.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 2min, ec);
    return path;
  };
  // The only file that should go: its name fits, it is old and nobody holds it. Each entry made
  // below misses one of the conditions and has to stay.
  const std::string abandoned = old(dir_.file(".kelto-download-0123456789abcdef.tmp", "half"));
  dir_.file(".kelto-download-1111111111111111.tmp", "just made, not yet held");
  // Upper-case digits do not fit the pattern, nor does the short name after it.
  old(dir_.file(".kelto-download-0123456789ABCDEF.tmp", "not a name of ours"));
  old(dir_.file(".kelto-download-0123.tmp", "nor this"));
  old(dir_.file(".upload-0123456789abcdef.tmp", "another kind"));
  std::filesystem::create_directory(dir_ / ".kelto-download-2222222222222222.tmp");
  auto dir = platform::Directory::open(dir_.path());
  ASSERT_TRUE(dir);
  // `held` has to live until the download is over, since it is the open file that marks the name
  // as in use.
  auto held = platform::File::createHeld(*dir, ".kelto-download-", ".tmp");
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->file.write("a live download's"));
  old(dir_ / held->name);

  auto before = entries();
  scriptTicket(ticket());
  // The sweep runs when the directory is opened for the first bytes, so this download has to
  // receive some.
  bytes_.steps = {{kBytes}};
  ASSERT_TRUE(client_.Download(ctx_, kAssetId, out_, false).has_value());
  // The abandoned name has to be in the list, as erasing at end() is undefined. The final
  // comparison then proves that this file went and all the others stayed.
  before.erase(std::find(before.begin(), before.end(), platform::baseName(abandoned)));
  before.push_back("out.wav");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(entries(), before);
}

}  // namespace
}  // namespace kelto::assets
