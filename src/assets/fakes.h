// Test doubles of the asset tests: a sample asset as the media API sends it, a scripted byte transfer,
// and a client wired to a scripted media API and a fixed signed-in user. Included by *_test.cc only.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/client.h"
#include "contracts/protocol.h"
#include "platform/crypto.h"
#include "qiv/failure.h"
#include "testing/fake_clock.h"
#include "testing/fake_session.h"
#include "testing/samples.h"
#include "testing/scripted_server.h"

namespace kelto::assets::fakes {

using test::Reply;
using test::str;
using test::with;
using test::without;

inline const std::string kAssetId = "ast_" + test::kHex;

// The sample asset's 11 bytes, and their checksum as the media API writes it.
inline const std::string kAssetBytes = "hello world";
inline std::string checksumOf(std::string_view bytes) {
  const auto d = platform::sha256(bytes);
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

inline json::Value sampleAsset(std::string id = kAssetId, std::string state = "ready") {
  json::Value v = json::Value::object();
  v.add("contentType", str("audio/wav"))
      .add("createdAt", str("2026-01-02T03:04:05Z"))
      .add("etag", str("\"e1\""))
      .add("id", str(std::move(id)))
      .add("key", str("samples/voice.wav"))
      .add("namespace", str("ns"))
      .add("size", json::Value::number("11"))
      .add("state", str(std::move(state)))
      .add("versionId", str("v1"));
  return v;
}

inline Reply ok(const json::Value& data) {
  return Reply{200, contracts::Success(data)};
}

inline Reply refused(int status, const std::string& code) {
  return Reply{status, R"({"error":{"code":")" + code + R"(","message":"server text","requestId":"r1"}})"};
}

// Byte transfers from a script: each call takes the next step (the last repeats), feeds its body to
// the sink in small pieces, then ends as the step says.
class ScriptedBytes final : public qiv::ByteTransport {
 public:
  struct Step {
    std::string body{};
    std::optional<Error> error{};  // after the body, if any
    platform::Headers headers = {};
    std::function<void()> during = {};  // runs before the body is fed
    std::function<void()> midway = {};  // runs once the first half of the body was fed
  };
  std::vector<Step> steps;
  std::vector<std::string> urls;

  Result<platform::Response> Transfer(const platform::Context&, std::string_view url, std::string_view,
                                      const qiv::HeaderMap&, std::optional<qiv::TransferBody>,
                                      const qiv::TransferOptions& options) override {
    urls.emplace_back(url);
    const Step& s = steps.at(std::min(urls.size(), steps.size()) - 1);
    if (s.during) s.during();
    bool midwayDone = !s.midway;
    for (std::size_t at = 0; at < s.body.size(); at += 4) {
      if (!midwayDone && at > 0 && at >= s.body.size() / 2) {
        midwayDone = true;
        s.midway();
      }
      if (!options.sink(std::string_view(s.body).substr(at, 4))) {
        return std::unexpected(qiv::errCode(qiv::Code::Unavailable));
      }
    }
    if (s.error) return std::unexpected(*s.error);
    return platform::Response{200, s.headers, ""};
  }
};

class AssetsTest : public ::testing::Test {
 protected:
  AssetsTest() { client_.clock = clock_.clock(); }

  std::vector<test::Seen> seen() const { return server_.seen(); }

  test::ScriptedServer server_;
  test::FakeSession session_;
  test::FakeClock clock_;
  ScriptedBytes bytes_;
  platform::Context ctx_;
  Client client_{config::Public{server_.base(), "https://corvane.example", "app-test", "ns"}, session_,
                 bytes_, [](std::string_view) { return std::string(); }};
};

}  // namespace kelto::assets::fakes
