// Where kelto's credentials go, seen by the sandbox: the file-service grant only to the built-in
// file-service origin, the user's own token only to Corvane and the media API, and nothing of either
// (nor a cookie or a hop-by-hop header) with the bytes of an upload or a download.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::e2e {
namespace {

// The text at `path` below a control answer's data.
std::string dataAt(const std::string& body, std::initializer_list<std::string_view> path) {
  auto doc = json::parse(body);
  if (!doc) return "<not json>";
  std::vector<std::string_view> names = {"data"};
  names.insert(names.end(), path);
  const json::Value* cur = &*doc;
  for (std::string_view name : names) {
    const json::Value* next = nullptr;
    for (const auto& m : cur->members()) {
      if (m.name == name) next = &m.value;
    }
    if (next == nullptr) return "<absent>";
    cur = next;
  }
  return cur->text();
}

class FilesTrust : public SandboxSuite {
 protected:
  void SetUp() override {
    startSignedOut();
    sandbox_->control("POST", "/_sandbox/files", R"({"partSize":4194304})");
    const auto in = run({"auth", "login", "--json"});
    ASSERT_EQ(in.status, 0) << in.err;
  }

  std::string credentials(std::string_view service, std::string_view kind) {
    return dataAt(sandbox_->control("GET", "/_sandbox/credentials"), {service, kind});
  }
};

TEST_F(FilesTrust, EachCredentialGoesOnlyWhereItBelongsAndNoneWithTheBytes) {
  // One single upload, one in three parts, and a download: PUTs and a GET.
  for (const std::size_t size : {std::size_t{70000}, std::size_t{8388608 + 4096}}) {
    const std::string file = home_.path() + "/f" + std::to_string(size) + ".bin";
    writeFile(file, std::string(size, 'k'));
    auto up = run({"assets", "upload", "--file", file, "--key", "trust/" + std::to_string(size), "--json"});
    ASSERT_EQ(up.status, 0) << up.err << up.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(up.out, m, std::regex(R"re("id":"(ast_[0-9a-f]{32})")re")));
    auto down = run({"assets", "download", "--output", file + ".copy", m[1].str()});
    ASSERT_EQ(down.status, 0) << down.err;
  }

  EXPECT_EQ(credentials("qiv", "userTokens"), "0");
  EXPECT_EQ(credentials("api", "grants"), "0");
  EXPECT_EQ(credentials("corvane", "grants"), "0");
  EXPECT_NE(credentials("qiv", "grants"), "0") << "the control requests carried the grant";

  auto log = json::parse(sandbox_->control("GET", "/_sandbox/files/transfers"));
  ASSERT_TRUE(log);
  const json::Value* entries = nullptr;
  for (const auto& m : log->members()) {
    if (m.name == "data") entries = &m.value;
  }
  ASSERT_TRUE(entries != nullptr);
  std::map<std::string, int> methods;
  for (const auto& entry : entries->items()) {
    for (const auto& m : entry.members()) {
      if (m.name == "method") ++methods[m.value.text()];
      if (m.name != "headers") continue;
      for (const auto& header : m.value.items()) {
        std::string name = header.items()[0].text();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::string_view banned :
             {"authorization", "proxy-authorization", "cookie", "origin", "referer", "x-app-id",
              "x-kelto-protocol", "connection", "keep-alive", "proxy-connection", "te", "transfer-encoding",
              "upgrade", "user-agent"}) {
          EXPECT_NE(name, banned) << json::write(entry);
        }
        EXPECT_EQ(header.items()[1].text().find("Bearer"), std::string::npos) << json::write(entry);
      }
    }
  }
  EXPECT_EQ(methods["PUT"], 4);
  EXPECT_EQ(methods["GET"], 2);
}

TEST_F(FilesTrust, AGrantForAnyOtherOriginIsNeverUsed) {
  // Tokens now name the media API's origin: were kelto to follow, the grant would be counted there.
  const std::string elsewhere = sandbox_->env().at("KELTO_API_URL");
  sandbox_->control("POST", "/_sandbox/files", R"({"tokenBaseUrl":")" + elsewhere + "\"}");
  const std::string file = home_.path() + "/f.bin";
  writeFile(file, "bytes");
  auto up = run({"assets", "upload", "--file", file, "--key", "trust/elsewhere"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.err, "QIV_SOURCE_INVALID: 文件服务来源与可信配置不符，已停止发送凭证\n");
  EXPECT_EQ(credentials("api", "grants"), "0");
  EXPECT_EQ(credentials("qiv", "grants"), "0");
  EXPECT_EQ(sandbox_->requests("POST /v1/namespaces/*", "qiv"), 0);
  EXPECT_EQ(sandbox_->requests("POST /mobile/v1/me/files/token", "corvane"), 1);
}

}  // namespace
}  // namespace kelto::e2e
