// Downloads end to end, at the moments that matter: a body held halfway by the sandbox while the
// program is signalled or killed, or while the directory on the output's path is swapped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

namespace kelto::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSize = 200000;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 11 + i / 512) % 26);
  return s;
}

// The names in `dir` that start with the download's temporary prefix.
std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".kelto-download-")) names.push_back(name);
  }
  return names;
}

class Downloads : public SandboxSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    const std::string source = home_ / "source.bin";
    writeFile(source, pattern(kSize));
    auto up = run({"assets", "upload", "--file", source, "--key", "clips/d.bin", "--json"});
    ASSERT_EQ(up.status, 0) << up.err << up.out;
    id_ = field(up.out, "id");
  }

  // The next download's body stops halfway until release().
  void holdNextBody() {
    sandbox_->control("POST", "/_sandbox/faults", R"({"server":"qiv","route":"GET /bytes/*","stall":true})");
  }
  void release() { sandbox_->control("POST", "/_sandbox/release", "{}"); }
  // Waits until the sandbox holds a body halfway; false when the process ended first.
  bool waitForHold(Process& p) {
    static const std::regex requests("\"requests\":([0-9]+)");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string holds = sandbox_->control("GET", "/_sandbox/holds");
      if (std::regex_search(holds, m, requests) && m[1] != "0") return true;
      if (p.finished()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::unique_ptr<Process> startDownload(const std::string& output) {
    return startKelto({"assets", "download", "--output", output, id_, "--json"}, sandbox_->env(),
                      home_.path());
  }

  std::string id_;
};

TEST_F(Downloads, AnInterruptDuringTheBodyIsACancellationToRetry) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string out = home_ / "cancelled.bin";
    holdNextBody();
    auto p = startDownload(out);
    ASSERT_TRUE(waitForHold(*p));
    ASSERT_EQ(tempFiles(home_.path()).size(), 1U) << "the body is being written";
    p->signal(sig);
    const Outcome o = p->wait();
    release();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              R"({"error":{"code":"DOWNLOAD_CANCELLED","message":"下载已中断，未交付文件","retryable":true}})"
              "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(tempFiles(home_.path()).empty());
  }
}

TEST_F(Downloads, ADirectorySwappedDuringTheBodyNeverReceivesTheFile) {
  // `cur` leads to realA when the bytes begin and to realB before they end; realB holds a file under
  // the temporary file's name. The verified file stays in realA, and nothing of realB is delivered.
  const std::string realA = home_ / "realA", realB = home_ / "realB", cur = home_ / "cur";
  std::filesystem::create_directory(realA);
  std::filesystem::create_directory(realB);
  std::filesystem::create_directory_symlink(realA, cur);
  holdNextBody();
  auto p = startDownload(cur + "/out.bin");
  ASSERT_TRUE(waitForHold(*p));
  const auto temps = tempFiles(realA);
  ASSERT_EQ(temps.size(), 1U);
  writeFile(realB + "/" + temps[0], "planted");
  std::filesystem::create_directory_symlink(realB, home_ / "next");
  std::filesystem::rename(home_ / "next", cur);
  release();
  const Outcome o = p->wait();
  ASSERT_EQ(o.status, 0) << o.err << o.out;

  EXPECT_EQ(readFile(realA + "/out.bin"), pattern(kSize));
  EXPECT_TRUE(tempFiles(realA).empty());
  EXPECT_FALSE(std::filesystem::exists(realB + "/out.bin"));
  EXPECT_EQ(readFile(realB + "/" + temps[0]), "planted");
}

TEST_F(Downloads, TheFileGetsTheModeOfTheUsersNewFiles) {
  const std::string fresh = home_ / "fresh.bin", replaced = home_ / "replaced.bin";
  writeFile(replaced, "old");
  ::chmod(replaced.c_str(), 0600);
  const mode_t old = ::umask(027);
  const Outcome first = run({"assets", "download", "--output", fresh, id_});
  ::umask(022);
  const Outcome second = run({"assets", "download", "--overwrite", "--output", replaced, id_});
  ::umask(old);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(TempDir::mode(fresh), 0640u);
  EXPECT_EQ(TempDir::mode(replaced), 0644u) << "the new file's, not the replaced one's";
  EXPECT_EQ(readFile(replaced), pattern(kSize));
}

TEST_F(Downloads, AKilledDownloadsFileIsRemovedByALaterOneButALiveOnesIsNot) {
  holdNextBody();
  auto live = startDownload(home_ / "live.bin");
  ASSERT_TRUE(waitForHold(*live));
  const auto temps = tempFiles(home_.path());
  ASSERT_EQ(temps.size(), 1U);
  // Old enough to be taken for abandoned, were it not held.
  const std::string temp = home_ / temps[0];
  std::filesystem::last_write_time(temp, std::filesystem::file_time_type::clock::now() - 2min);

  ASSERT_EQ(run({"assets", "download", "--output", home_ / "second.bin", id_}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(temp)) << "a live download's file is kept";

  live->signal(SIGKILL);
  live->wait();
  release();
  ASSERT_TRUE(std::filesystem::exists(temp)) << "a killed download leaves its file";
  ASSERT_EQ(run({"assets", "download", "--output", home_ / "third.bin", id_}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(tempFiles(home_.path()).empty());
}

}  // namespace
}  // namespace kelto::e2e
