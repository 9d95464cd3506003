/*
 * Pins down how settings are merged, which files and addresses are refused, and which message each
 * refusal carries. The Load tests share a fixture that writes a real file into a temporary
 * directory and replaces the environment with a map, so a case is fully described by its file
 * text, variables and options. The address and Require tests need no fixture and call the
 * functions directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace kelto::config {
namespace {

TEST(ValidBaseURL, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com", true},
      {"https://api.example.com/base/", true},
      {"HTTPS://api.example.com", true},
      {"https://api.example.com/?", true},
      {"https://api.example.com/#", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1/x", true},
      {"http://[::1]:8443/api", true},
      {"http://LOCALHOST", false},
      {"http://127.0.0.2", false},
      {"http://example.com", false},
      {"https://user@api.example.com", false},
      {"https://@api.example.com", false},
      {"https://api.example.com/?q=1", false},
      {"https://api.example.com/#frag", false},
      {"api.example.com", false},
      {"https:api.example.com", false},
      {"https://", false},
      {"ftp://api.example.com", false},
      {"", false},
  };
  for (const auto& [url, valid] : cases) EXPECT_EQ(ValidBaseURL(url), valid) << url;
}

TEST(JoinURL, TrimsTrailingSlashesOfThePath) {
  EXPECT_EQ(JoinURL("https://h/api/", "/v1/models"), "https://h/api/v1/models");
  EXPECT_EQ(JoinURL("https://h", "/v1/models"), "https://h/v1/models");
  // The whole path "//" is trimmed away before the join, so the port is followed by one slash, not
  // three.
  EXPECT_EQ(JoinURL("https://h:8443//", "/v1/models/x"), "https://h:8443/v1/models/x");
}

class LoadTest : public ::testing::Test {
 protected:
  // Each call uses the same file name, so a test loads one content before it writes the next.
  std::string file(const std::string& content) { return dir_.file("config.json", content); }

  // A variable absent from `env` reads as an empty string, which Load treats as not set.
  Result<Public> load(const std::string& path, std::map<std::string, std::string> env = {},
                      Public opts = {}) {
    return Load(path, opts, [&](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    });
  }

  test::TempDir dir_;
};

TEST_F(LoadTest, PrecedenceOptionEnvironmentFile) {
  // "APPID" is spelled unlike the declared appId on purpose: names match without regard to case.
  auto path = file(R"({"apiUrl":"https://file","APPID":"fromfile","qivNamespace":"ns"})");
  auto p = load(path, {{"KELTO_API_URL", "https://env"}, {"KELTO_QIV_NAMESPACE", ""}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->apiUrl, "https://env");
  EXPECT_EQ(p->appId, "fromfile");
  EXPECT_EQ(p->qivNamespace, "ns");  // an empty variable never clears a value
  Public opts;
  opts.apiUrl = "https://opt";
  // All three sources now give apiUrl a different value, so the result shows which one wins.
  p = load(path, {{"KELTO_API_URL", "https://env"}}, opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->apiUrl, "https://opt");
}

TEST_F(LoadTest, FileErrors) {
  // Every refusal here has the code CONFIG_INVALID, so only the message tells which check stopped
  // the file.
  const std::string notJson = "公开配置不是合法 JSON，或包含未声明字段";
  const std::string oneObject = "公开配置只能包含一个 JSON 对象";
  const std::string size = "公开配置必须为不超过 64 KiB 的普通文件";
  // The last row is one byte over the limit and holds only spaces; getting the size message, not
  // the JSON one, shows that the size is judged before parsing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", notJson},
      {"  \n", notJson},
      {R"({"apiUrl":"https://a","extra":1})", notJson},
      {R"({"apiUrl":1})", notJson},
      {"[]", notJson},
      {"{", notJson},
      {R"({"apiUrl":"https://a"} {})", oneObject},
      {R"({} x)", oneObject},
      {std::string(65537, ' '), size},
  };
  for (const auto& [content, message] : cases) {
    auto p = load(file(content));
    ASSERT_FALSE(p) << content.substr(0, 40);
    EXPECT_EQ(p.error().code, "CONFIG_INVALID");
    EXPECT_EQ(p.error().message, message) << content.substr(0, 40);
  }
  // A directory exists but is no regular file, so it shares the message of an oversized one.
  auto dirAsFile = load(dir_.path());
  ASSERT_FALSE(dirAsFile);
  EXPECT_EQ(dirAsFile.error().message, size);
}

TEST_F(LoadTest, AcceptedFiles) {
  EXPECT_TRUE(load(dir_.path() + "/missing.json"));
  auto nullFile = load(file("null"));
  ASSERT_TRUE(nullFile);
  EXPECT_EQ(nullFile->apiUrl, "");
  std::string big = R"({"apiUrl":"https://a"})";
  // Pads the 22-byte object with 65514 spaces to exactly 65536 bytes, the largest size accepted;
  // the trailing spaces also show that white space after the object is allowed.
  big += std::string(65536 - big.size(), ' ');
  auto p = load(file(big));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->apiUrl, "https://a");
  // Two spellings of one name count as a repeat, and the later value stays.
  auto repeated = load(file(R"({"apiUrl":"https://a","APIURL":"https://b"})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->apiUrl, "https://b");
}

TEST_F(LoadTest, InvalidBaseUrlFromAnySource) {
  // apiUrl stays empty and is skipped by the check, so the refusal comes from corvaneUrl alone.
  auto p = load(file(R"({"corvaneUrl":"http://example.com"})"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            "服务地址必须为 HTTPS；本机回环地址可使用 HTTP，且不能包含凭证、查询或 fragment");
}

TEST(Require, MissingAndMalformed) {
  Public p;
  EXPECT_EQ(p.Require(Need::MediaApi).error().message, "请设置 KELTO_API_URL");
  EXPECT_EQ(p.Require(Need::SignIn).error().message, "请设置 KELTO_APP_ID, KELTO_CORVANE_URL");
  // corvaneUrl is still empty at this point, so the result also shows that a malformed appId is
  // reported ahead of missing settings.
  p.appId = "a.b";
  EXPECT_EQ(p.Require(Need::SignIn).error().message, "KELTO_APP_ID 的格式无效");
  // One character over the limit of 200, with every character allowed, so length alone causes the
  // refusal.
  p.appId = std::string(201, 'a');
  EXPECT_EQ(p.Require(Need::SignIn).error().code, "CONFIG_INVALID");
  p.appId = "app-1_x";
  p.corvaneUrl = "https://c";
  EXPECT_TRUE(p.Require(Need::SignIn));
  EXPECT_FALSE(p.Require(Need::MediaApi));  // the qiv namespace is never required here
}

}  // namespace
}  // namespace kelto::config
