// Files end to end: uploads registered as assets, interrupted uploads resumed or abandoned, verified
// downloads and deletion, through the kelto binary, the real Secret Service of the test bus and the
// sandbox's file service.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace kelto::e2e {
namespace {

// Larger than any answer the program keeps in memory; one PUT (parts start above 8 MiB, which the
// torture test covers).
constexpr std::size_t kSize = 200000;

// Bytes that differ from part to part, so that a part sent twice or out of place shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  return s;
}

class AssetsCommands : public SandboxSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    source_ = home_.path() + "/source.bin";
    writeFile(source_, pattern(kSize));
  }

  // The identifier the uploader printed on standard error.
  static std::string resumeId(const std::string& err) {
    std::smatch m;
    std::regex re("上传恢复编号：(\\S+)\n");
    return std::regex_search(err, m, re) ? m[1].str() : "";
  }

  std::string source_;
};

TEST_F(AssetsCommands, UploadListGetDownloadDelete) {
  auto up = run({"assets", "upload", "--file", source_, "--key", "clips/source.bin", "--json"});
  ASSERT_EQ(up.status, 0) << up.err << up.out;
  const std::string id = field(up.out, "id");
  ASSERT_TRUE(id.starts_with("ast_")) << up.out;
  EXPECT_EQ(field(up.out, "resumeId"), resumeId(up.err)) << up.err;
  // Standard error is not a terminal here: no progress line, only the resume identifier.
  EXPECT_EQ(up.err, "上传恢复编号：" + field(up.out, "resumeId") + "\n");
  EXPECT_NE(up.out.find("\"size\":" + std::to_string(kSize)), std::string::npos) << up.out;

  auto list = run({"assets", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;

  auto got = run({"assets", "get", id});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("  \"state\": \"ready\""), std::string::npos) << got.out;

  const std::string out = home_.path() + "/copy.bin";
  auto down = run({"assets", "download", "--output", out, id, "--json"});
  ASSERT_EQ(down.status, 0) << down.err << down.out;
  EXPECT_EQ(readFile(out), pattern(kSize));
  EXPECT_EQ(field(down.out, "file"), out);
  EXPECT_EQ(down.err, "");

  auto again = run({"assets", "download", "--output", out, id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "DOWNLOAD_EXISTS: 目标文件已存在；使用 --overwrite 才能替换\n");
  writeFile(out, "old");
  ASSERT_EQ(run({"assets", "download", "--overwrite", "--output", out, id}).status, 0);
  EXPECT_EQ(readFile(out), pattern(kSize));
  // Only the delivered file is left: no temporary file beside it.
  for (const auto& e : std::filesystem::directory_iterator(home_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelto-download-")) << e.path();
  }

  auto deleted = run({"assets", "delete", id, "--json"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(field(deleted.out, "state"), "deleted");
}

TEST_F(AssetsCommands, AFailedRegistrationIsCompletedByResume) {
  sandbox_->control("POST", "/_sandbox/faults",
                    R"({"route":"POST /v1/assets","status":503,"code":"DATABASE_UNAVAILABLE","count":1})");
  auto up = run({"assets", "upload", "--file", source_, "--key", "clips/late.bin"});
  EXPECT_EQ(up.status, 1);
  const std::string id = resumeId(up.err);
  ASSERT_FALSE(id.empty()) << up.err;
  EXPECT_TRUE(
      up.err.ends_with("文件已在 QIV 完成；素材登记尚未确认，请用原恢复编号执行 assets resume。\n"
                       "DATABASE_UNAVAILABLE: 素材服务暂不可用，请恢复原操作\n"))
      << up.err;
  EXPECT_EQ(up.out, "");

  auto resumed = run({"assets", "resume", id, "--json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
  EXPECT_EQ(field(resumed.out, "resumeId"), id);
  EXPECT_TRUE(field(resumed.out, "id").starts_with("ast_")) << resumed.out;
}

TEST_F(AssetsCommands, APiecesLongAnswerIsDrainedAndLeftNotFailed) {
  // The store tells a piece's outcome by its status and "ETag"; a body past what is drained is unread.
  sandbox_->control("POST", "/_sandbox/faults",
                    R"({"server":"qiv","route":"PUT /bytes/*","bodyBytes":300000})");
  auto up = run({"assets", "upload", "--file", source_, "--key", "clips/long.bin", "--json"});
  ASSERT_EQ(up.status, 0) << up.err << up.out;
  EXPECT_TRUE(field(up.out, "id").starts_with("ast_")) << up.out;
}

TEST_F(AssetsCommands, AKilledUploadResumesOrIsAbandoned) {
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abort" : "resume");
    const std::string key = abandon ? "clips/dropped.bin" : "clips/resumed.bin";
    // The first part's answer is slow to come, so the process is killed in the middle of the upload;
    // the service then finishes with the dead request before the upload is taken up again.
    sandbox_->control("POST", "/_sandbox/faults",
                      R"({"server":"qiv","route":"PUT /bytes/*","delayMs":2000,"count":1})");
    auto p = startKelto({"assets", "upload", "--file", source_, "--key", key}, sandbox_->env(), home_.path());
    ASSERT_TRUE(p->waitForErr("\n")) << "no resume identifier";
    p->signal(SIGKILL);
    const std::string id = resumeId(p->wait().err);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::seconds(3));

    if (!abandon) {
      auto resumed = run({"assets", "resume", id, "--json"});
      ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
      const std::string out = home_.path() + "/resumed.bin";
      ASSERT_EQ(run({"assets", "download", "--output", out, field(resumed.out, "id")}).status, 0);
      EXPECT_EQ(readFile(out), pattern(kSize));
    } else {
      auto aborted = run({"assets", "abort", id, "--json"});
      ASSERT_EQ(aborted.status, 0) << aborted.err << aborted.out;
      EXPECT_EQ(aborted.out, R"({"data":{"aborted":true,"resumeId":")" + id + "\"}}\n");
      auto gone = run({"assets", "resume", id});
      EXPECT_EQ(gone.status, 1);
      EXPECT_TRUE(gone.err.starts_with("UPLOAD_RECORD_INVALID: ")) << gone.err;
    }
  }
}

// What is left of standard error once every progress line drawn on it, and every erasure, is taken out.
std::string withoutProgress(const std::string& err) {
  static const std::regex drawn("\r[^\r\n]*\x1b\\[K");
  return std::regex_replace(err, drawn, "");
}

TEST_F(AssetsCommands, OnATerminalOneProgressLineIsDrawnAndErasedBeforeEveryLine) {
  // Three parts, each authorized slowly, so that the transfer lasts long enough for the line to be drawn
  // (their bytes go up while the next part's authorization waits).
  const std::string big = home_.path() + "/big.bin";
  const std::size_t size = 8388608 + 100000;
  writeFile(big, pattern(size));
  sandbox_->control("POST", "/_sandbox/files", R"({"partSize":4194304})");
  sandbox_->control(
      "POST", "/_sandbox/faults",
      R"({"server":"qiv","route":"POST /v1/uploads/*/parts/*/authorize","delayMs":300,"count":3})");
  // A failed registration: its line and the error come once the bytes are stored.
  sandbox_->control("POST", "/_sandbox/faults",
                    R"({"route":"POST /v1/assets","status":503,"code":"DATABASE_UNAVAILABLE","count":1})");
  auto up = startKelto({"assets", "upload", "--file", big, "--key", "clips/seen.bin"}, sandbox_->env(),
                       home_.path(), ErrTo::Terminal)
                ->wait();
  EXPECT_EQ(up.status, 1);
  const std::string id = resumeId(up.err);
  ASSERT_FALSE(id.empty()) << up.err;
  EXPECT_NE(up.err.find("\r上传 "), std::string::npos) << up.err;
  EXPECT_NE(up.err.find(" / 8.1 MiB · "), std::string::npos) << up.err;
  EXPECT_EQ(withoutProgress(up.err), "上传恢复编号：" + id +
                                         "\n文件已在 QIV 完成；素材登记尚未确认，请用原恢复编号执行 assets "
                                         "resume。\nDATABASE_UNAVAILABLE: 素材服务暂不可用，请恢复原操作\n");
  EXPECT_NE(up.err.find("\x1b[K\r\x1b[K文件已在"), std::string::npos) << "erased before the next line";
  EXPECT_EQ(up.out, "");

  auto resumed = run({"assets", "resume", id, "--json"});
  ASSERT_EQ(resumed.status, 0) << resumed.err << resumed.out;
  sandbox_->control("POST", "/_sandbox/faults",
                    R"({"server":"qiv","route":"GET /bytes/*","delayMs":300,"count":1})");
  const std::string out = home_.path() + "/seen.bin";
  auto down = startKelto({"assets", "download", "--output", out, field(resumed.out, "id")}, sandbox_->env(),
                         home_.path(), ErrTo::Terminal)
                  ->wait();
  ASSERT_EQ(down.status, 0) << down.err << down.out;
  EXPECT_TRUE(readFile(out) == pattern(size));
  EXPECT_NE(down.err.find("\r下载 "), std::string::npos) << down.err;
  EXPECT_TRUE(down.err.ends_with("\r\x1b[K")) << down.err;
  EXPECT_EQ(withoutProgress(down.err), "");
  EXPECT_EQ(down.out.find_first_of("\r\x1b"), std::string::npos) << "never anything on standard output";
}

TEST_F(AssetsCommands, EveryAssetCommandNeedsTheNamespace) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"assets", "get", "ast_0123456789abcdef0123456789abcdef"},
                                             {"assets", "list"},
                                             {"assets", "abort", "x"}}) {
    auto o = run(args, {{"KELTO_QIV_NAMESPACE", ""}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "CONFIG_MISSING: 请设置 KELTO_QIV_NAMESPACE\n");
  }
  // The usage check comes first.
  auto o = run({"assets", "download", "ast_0123456789abcdef0123456789abcdef", "--output", "x"},
               {{"KELTO_QIV_NAMESPACE", ""}});
  EXPECT_EQ(o.err, "USAGE_ERROR: 命令或参数无效，请使用 --help 查看用法\n");
}

}  // namespace
}  // namespace kelto::e2e
