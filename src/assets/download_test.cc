/*
 * Runs whole downloads with a scripted media API and scripted byte transfers, then looks at what
 * is left in a temporary directory. scriptTicket queues the API's answers and bytes_.steps the
 * transfers; a test that lets another download through sets both again first. The fixture's clock
 * stands at the instant of the default Date header, so the limits on a ticket's lifetime can be
 * tested to the second. A failed download must leave the directory as it was, with no temporary
 * file.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>

#include "assets/client.h"
#include "assets/fakes.h"
#include "platform/crypto.h"
#include "testing/temp_dir.h"

namespace kelto::assets {
namespace {

using namespace std::chrono_literals;
using fakes::kAssetId;
using fakes::ok;
using fakes::sampleAsset;
using test::str;
using test::with;

const std::string kBytes = "hello world";  // the sample asset's 11 bytes
const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

// A missing file reads as an empty string, the same as an empty one, so callers compare with text
// that is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, closed at the end of the statement, so the text can be read back as
// soon as this returns. An existing file is truncated.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class DownloadTest : public fakes::AssetsTest {
 protected:
  DownloadTest() { clock_.at = *platform::parseHTTPDate(kDate); }

  // A ticket that fits the sample asset and expires `ahead` of the fixture's clock; a negative
  // value gives one already expired. The default of 60 s lies inside the 62 s the client allows.
  json::Value ticket(std::chrono::seconds ahead = 60s) const {
    const auto d = platform::sha256(kBytes);
    json::Value v = json::Value::object();
    // The checksum has to stay the first member: the "padded checksum" case reads it as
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
  void scriptTicket(const json::Value& t, std::string date = kDate) {
    test::Reply ticketReply = ok(t);
    // Without the header the client judges the ticket by its own clock.
    if (!date.empty()) ticketReply.headers = {{"Date", date}};
    // The ticket is queued twice for the one retry after an expired target; other downloads leave
    // the second unused.
    server_.script({ok(sampleAsset()), ticketReply, ticketReply});
  }
  // Nothing but the output (if any) is left in the directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so this suits only comparisons with at most one name, as
    // the tests make.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  test::TempDir dir_;
  // Initialised from dir_, so it must be declared after it.
  std::string out_ = dir_ / "out.wav";
};

TEST_F(DownloadTest, DeliversVerifiedBytesAndNothingElse) {
  scriptTicket(ticket());
  bytes_.steps = {{kBytes}};
  auto a = client_.Download(ctx_, kAssetId, out_, false);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->id, kAssetId);
  EXPECT_EQ(readFile(out_), kBytes);
  EXPECT_THAT(entries(), testing::ElementsAre("out.wav"));
  const auto s = seen();
  // The API sees only the asset and ticket requests; the bytes are fetched through bytes_ from the
  // ticket's URL.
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
  // The client looks at the link itself. If it followed the link, the name would seem free, since
  // "nowhere" does not exist.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling", ec);
  if (!ec) taken.push_back(dir_ / "dangling");
  for (const std::string& path : taken) {
    EXPECT_EQ(client_.Download(ctx_, kAssetId, path, false).error().code, "DOWNLOAD_EXISTS");
  }
  EXPECT_TRUE(seen().empty());

  // A wrong body leaves the old file as it was, even with --overwrite.
  scriptTicket(ticket());
  // Same length as the real bytes, so only the digest can tell them apart.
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
  // The output appears after the early existence check has passed. The verified file is then
  // placed with a link, which fails on an existing name where a rename would replace it.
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
  // With 11 bytes expected, 10 fail the final count and a twelfth is refused by the receiver as it
  // arrives. A Content-Length of 12 fails even though the body is right. After 5 bytes the
  // transfer's own error gives way to DOWNLOAD_INVALID, because bytes had begun to arrive.
  const std::vector<Case> cases = {
      {"one byte short", {kBytes.substr(1)}},
      {"one byte long", {kBytes + "!"}},
      {"another digest", {"hello worlD"}},
      {"declared length", {.body = kBytes, .headers = {{"Content-Length", "12"}}}},
      {"broken off", {.body = kBytes.substr(0, 5), .error = qiv::errCode(qiv::Code::Unavailable)}},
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
  // Gives the time `seconds` before kDate: late(31) is 09:59:29. It works for 1 to 50, where the
  // seconds keep two digits.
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
  // A ticket may expire up to 62 s after the service's date, which may be up to 30 s from the
  // local clock. The two date cases use a 30 s ticket so that only the clock difference decides:
  // seen from the served date it expires after 61 s or 59 s, both within 62. "AAAA" decodes to 3
  // bytes instead of 32. Without a checksum the size alone is verified.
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
      {"no checksum", with(base, "checksumSha256", str("")), kDate, true},
      {"other version", with(base, "versionId", str("v2")), kDate, false},
      {"other size", with(base, "size", json::Value::number("12")), kDate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves the output behind, and the next download, made without overwrite,
    // would stop at DOWNLOAD_EXISTS.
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
  // The single step has to serve both attempts, so the fresh ticket's target is expired as well.
  bytes_.steps = {{.error = qiv::errCode(qiv::Code::TargetExpired)}};
  // This code has no row in the client's table: no byte arrived, so the transfer's error is passed
  // on as it is. Two URLs show that there is no third attempt.
  EXPECT_EQ(client_.Download(ctx_, kAssetId, out_, false).error().code, "QIV_TARGET_EXPIRED");
  EXPECT_EQ(bytes_.urls.size(), 2U);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace kelto::assets
