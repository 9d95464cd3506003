// kelto's own file-service client and uploader against the sandbox over real TLS, so that every answer
// of the token endpoint and the file service meets the checks kelto applies: single and multipart
// uploads, a deferred completion, a resumed finished upload, an abort, and the promise that no
// confirmed part is sent twice.
#include <gtest/gtest.h>

#include <fstream>

#include "qiv/client.h"
#include "qiv/upload.h"
#include "test_support.h"

namespace kelto::sandbox {
namespace {

using namespace std::chrono_literals;
using test::member;
using test::pattern;

class KeltoUploads : public test::ThreeServices {
 protected:
  void SetUp() override {
    ThreeServices::SetUp();
    session_.identity = {std::string(kAppId),        {},
                         std::string(kGlobalUserId), std::string(kIdentityId),
                         std::string(kPlatform),     "family"};
    session_.token = userToken_;
    session_.now = [this] { return now(); };
    const std::string ca = (dir_.path() / "ca.pem").string();
    const config::Public config{url(api_, ""), url(corvane_, ""), std::string(kAppId), "sandbox"};
    auto client = qiv::Client::New(
        config, origin_, &session_,
        [ca](std::string_view name) { return name == "SSL_CERT_FILE" ? ca : std::string(); }, clock());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
    uploader_ =
        std::make_unique<qiv::Uploader>(*client_, (dir_.path() / "records").string(), nullptr, clock());
  }

  // The sandbox's time: a wait moves it on at once.
  platform::Clock clock() {
    return {[this] { return now(); },
            [this](const platform::Context&, Time t) {
              if (t > now()) move(t - now());
              return true;
            }};
  }

  void TearDown() override {
    uploader_.reset();
    client_.reset();
    ThreeServices::TearDown();
  }

  std::string file(std::string_view name, const std::string& bytes) {
    const std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Every piece of every upload: never sent again once committed.
  void expectNothingSentTwice() {
    auto uploads = json::parse(steer("GET", "/_sandbox/files/uploads"));
    ASSERT_TRUE(uploads);
    for (const auto& u : uploads->items()) {
      for (const auto& m : u.members()) {
        if (m.name != "pieces") continue;
        for (const auto& p : m.value.items()) {
          EXPECT_EQ(test::at(p, {"afterCommit"}), "0") << json::write(u);
          EXPECT_EQ(test::at(p, {"received"}), "1") << json::write(u);
        }
      }
    }
  }

  kelto::test::FakeSession session_;  // the sandbox user, with a live access token
  std::unique_ptr<qiv::Client> client_;
  std::unique_ptr<qiv::Uploader> uploader_;
};

TEST_F(KeltoUploads, SingleAndMultipartUploadsMeetKeltosChecks) {
  const std::string small = pattern(70000, 1);
  auto single = uploader_->Upload(ctx_, file("clip.mp4", small), "sandbox", "clips/clip.mp4");
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_EQ(single->object.key, "clips/clip.mp4");
  EXPECT_EQ(single->object.size, 70000);
  EXPECT_EQ(single->object.owner_id, kGlobalUserId);

  steer("POST", "/_sandbox/files", R"({"partSize":3145728,"completion":"deferred","operationPolls":2})");
  const std::string big = pattern(8388608 + 5000, 2);
  auto multi = uploader_->Upload(ctx_, file("big.bin", big), "sandbox", "clips/big.bin");
  ASSERT_TRUE(multi) << multi.error().text();
  EXPECT_EQ(multi->object.size, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(multi->object.checksum_sha256, checksumOf(big));

  // A finished record answers its object again without a request; the bytes are the file's.
  auto again = uploader_->Resume(ctx_, multi->resumeId);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->object, multi->object);
  auto objects = json::parse(steer("GET", "/_sandbox/files/objects"));
  ASSERT_TRUE(objects && objects->items().size() == 2);
  std::string stored;
  for (const auto& m : objects->items()[1].members()) {
    if (m.name != "files") continue;
    for (const auto& f : m.value.items()) {
      std::ifstream in(f.text(), std::ios::binary);
      stored.append(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_TRUE(stored == big);
  expectNothingSentTwice();

  // No credential went where it does not belong, and no byte transfer carried one.
  const std::string credentials = steer("GET", "/_sandbox/credentials");
  EXPECT_EQ(member(credentials, {"qiv", "userTokens"}), "0");
  EXPECT_EQ(member(credentials, {"api", "grants"}), "0");
  EXPECT_EQ(member(credentials, {"corvane", "grants"}), "0");
  const std::string transfers = steer("GET", "/_sandbox/files/transfers");
  for (std::string_view banned : {"Authorization", "Cookie", "Connection", "Transfer-Encoding", "Proxy-"}) {
    EXPECT_EQ(transfers.find("[\"" + std::string(banned)), std::string::npos) << banned;
  }
}

TEST_F(KeltoUploads, AnAbortedUploadIsGoneAtTheService) {
  steer("POST", "/_sandbox/faults", R"({"server":"qiv","route":"POST /v1/uploads/*/complete","status":503})");
  steer("POST", "/_sandbox/faults",
        R"({"server":"qiv","route":"POST /v1/uploads/*/complete","status":503,"count":2})");
  auto failed = uploader_->Upload(ctx_, file("gone.wav", pattern(5000, 3)), "sandbox", "clips/gone.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "QIV_UNAVAILABLE");
  auto uploads = json::parse(steer("GET", "/_sandbox/files/uploads"));
  ASSERT_TRUE(uploads && uploads->items().size() == 1);
  const std::string uploadId = test::at(uploads->items()[0], {"uploadId"});

  std::string resumeId;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "records")) {
    if (entry.path().extension() == ".json") resumeId = entry.path().stem().string();
  }
  ASSERT_FALSE(resumeId.empty());
  auto aborted = uploader_->Abort(ctx_, resumeId);
  ASSERT_TRUE(aborted) << aborted.error().text();
  EXPECT_EQ(test::at(json::parse(steer("GET", "/_sandbox/files/uploads"))->items()[0], {"state"}), "aborted");
  EXPECT_FALSE(std::filesystem::exists(files() / uploadId));
}

}  // namespace
}  // namespace kelto::sandbox
