// Crash safety with real processes: uploads killed with SIGKILL at random moments (while a record is
// saved, between parts, during PUTs of several parts in flight, during completion, while polling), each
// then resumed to the end.
// Every stored object must be byte for byte its source, no confirmed part may be sent again, every
// record must read back whole after every kill, and no temporary file may be left but one a kill
// interrupted.
//
// A few rounds run with the tests; more by hand:
//   KELTO_TORTURE_ROUNDS=100 [KELTO_TORTURE_SEED=n] scripts/with-keyring
//   build/dev/tests/e2e/kelto_e2e_tests --gtest_filter='UploadsTorture.*'
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "json/document.h"
#include "qiv/record.h"

namespace kelto::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPartSize = 1 << 20;

int envNumber(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

std::string textOf(const json::Value& v, std::string_view name) {
  for (const auto& m : v.members()) {
    if (m.name == name) return m.value.isBool() ? (m.value.asBool() ? "true" : "false") : m.value.text();
  }
  return "";
}

// Where a round lands its kill.
enum class Moment { Anywhere, Saving, Put, Completion, Polling };
constexpr const char* kMomentNames[] = {"at a random moment", "while a record is saved", "during a PUT",
                                        "during completion", "while polling"};

class UploadsTorture : public SandboxSuite {
 protected:
  void SetUp() override {
    startSignedOut();
    sandbox_->control("POST", "/_sandbox/files", R"({"partSize":1048576})");
    const auto in = run({"auth", "login", "--json"});
    ASSERT_EQ(in.status, 0) << in.err;
  }

  // The one record directory below the configuration directory.
  std::string recordDir() const {
    const std::string uploads = home_.path() + "/.config/kelto/uploads";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(uploads, ec)) return e.path().string();
    return uploads;
  }

  int tempFiles() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(recordDir(), ec)) {
      if (e.path().filename().string().starts_with(".upload-")) ++n;
    }
    return n;
  }

  // Every record reads back whole and valid for resuming.
  void expectRecordsReadable() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(recordDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".json")) continue;
      const auto record = qiv::decodeRecord(readFile(e.path().string()));
      ASSERT_TRUE(record) << name;
      EXPECT_TRUE(qiv::validForResume(*record, name.substr(0, name.size() - 5))) << name;
    }
  }

  int held(std::string_view what) {
    auto doc = json::parse(sandbox_->control("GET", "/_sandbox/holds"));
    for (const auto& m : doc->members()) {
      if (m.name == "data") return std::atoi(textOf(m.value, what).c_str());
    }
    return 0;
  }

  // Waits until the sandbox holds something of `what` ("requests" or "operations"); false when the
  // process ended first.
  bool waitForHold(std::string_view what, Process& p) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (held(what) > 0) return true;
      if (p.finished()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void release() { sandbox_->control("POST", "/_sandbox/release", "{}"); }

  // Lets go of everything a killed run left at the service and waits until none of it is still being
  // worked on, so that none of it lands in the middle of the next run. A request of the killed run can
  // reach its stall after the first release (it was on its way when the kill came), and a released one
  // takes a moment to finish: both would otherwise act on the upload while the next run works on it.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      release();
      if (held("requests") == 0 && held("active") == 0) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the service is still working on a killed run's requests";
  }
  void fault(const std::string& body) { sandbox_->control("POST", "/_sandbox/faults", body); }

  // Runs `args` (an upload or a resume) and lands a SIGKILL at `moment`; afterwards the service lets go
  // of what it held, as it would for any client that vanished, and finishes it before the next run. The run's
  // standard error, and whether the kill found the process still running.
  std::pair<std::string, bool> killDuring(const std::vector<std::string>& args, Moment moment,
                                          std::mt19937& rng) {
    std::uniform_int_distribution<int> skip(0, 4);
    const std::string confirm = "POST /v1/uploads/*/parts/*/confirm";
    switch (moment) {
      case Moment::Anywhere:
        // Slow confirmations stretch the run so that the kill falls somewhere inside it.
        fault(R"({"server":"qiv","route":")" + confirm + R"(","delayMs":40,"count":12})");
        break;
      case Moment::Saving:
      case Moment::Put: {
        // Let a few pieces go by, then hold one: a PUT halfway through its bytes, or a confirmation
        // whose answer is let go just before the kill, so that the kill meets the record being saved.
        const std::string route = moment == Moment::Put ? "PUT /bytes/*" : confirm;
        if (const int before = skip(rng); before > 0) {
          fault(R"({"server":"qiv","route":")" + route + R"(","delayMs":1,"count":)" +
                std::to_string(before) + "}");
        }
        // PUTs of the parts in flight (up to four at once) all stall halfway, so the kill meets several.
        const std::string stalls = moment == Moment::Put ? R"(,"count":4)" : "";
        fault(R"({"server":"qiv","route":")" + route + R"(","stall":true)" + stalls + "}");
        break;
      }
      case Moment::Completion:
        fault(R"({"server":"qiv","route":"POST /v1/uploads/*/complete","stall":true})");
        break;
      case Moment::Polling:
        sandbox_->control("POST", "/_sandbox/files", R"({"completion":"deferred"})");
        fault(R"({"server":"qiv","route":"POST /v1/uploads/*/complete","operation":"running"})");
        break;
    }
    auto p = startKelto(args, sandbox_->env(), home_.path());
    // An upload's record exists once its identifier is out; only then does a kill leave something.
    if (args[1] == "upload") {
      EXPECT_TRUE(p->waitForErr("\n")) << "no resume identifier";
    }
    std::uniform_int_distribution<int> ms(0, 600);
    bool reached = true;
    switch (moment) {
      case Moment::Anywhere:
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
        break;
      case Moment::Put:
        // Parts go up several at a time: the kill should find more than one of them on its way.
        reached = waitForHold("requests", *p);
        for (int i = 0; reached && i < 100 && held("requests") < 2 && !p->finished(); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        if (held("requests") >= 2) ++severalInFlight_;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng) / 20));
        break;
      case Moment::Completion:
        reached = waitForHold("requests", *p);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng) / 20));
        break;
      case Moment::Saving:
        reached = waitForHold("requests", *p);
        release();
        std::this_thread::sleep_for(std::chrono::microseconds(ms(rng) * 10));
        break;
      case Moment::Polling:
        reached = waitForHold("operations", *p);
        // Polls come two seconds apart: land between them or on one.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng) * 4));
        break;
    }
    p->signal(SIGKILL);
    const Outcome o = p->wait();
    // Faults the killed run did not use up must not reach the next one.
    sandbox_->control("DELETE", "/_sandbox/faults");
    settle();
    sandbox_->control("POST", "/_sandbox/files", R"({"completion":"immediate"})");
    return {o.err, reached && o.status == -1};
  }

  int severalInFlight_ = 0;  // kills during PUTs that found more than one part's bytes on the way

  std::string createSource(int round, std::mt19937& rng) {
    std::uniform_int_distribution<std::int64_t> size(8 * kPartSize + 1, 10 * kPartSize);
    std::string bytes(static_cast<std::size_t>(size(rng)), '\0');
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& c : bytes) c = static_cast<char>(byte(rng));
    const std::string path = home_.path() + "/source-" + std::to_string(round) + ".bin";
    writeFile(path, bytes);
    return path;
  }

  // Every piece of every upload: none was sent again after its confirmation.
  void expectNoConfirmedPieceSentAgain() {
    auto doc = json::parse(sandbox_->control("GET", "/_sandbox/files/uploads"));
    ASSERT_TRUE(doc);
    for (const auto& m : doc->members()) {
      if (m.name != "data") continue;
      for (const auto& upload : m.value.items()) {
        for (const auto& u : upload.members()) {
          if (u.name != "pieces") continue;
          for (const auto& piece : u.value.items()) {
            EXPECT_EQ(textOf(piece, "afterCommit"), "0")
                << textOf(upload, "uploadId") << " piece " << textOf(piece, "number");
          }
        }
      }
    }
  }
};

std::string resumeIdOf(const std::string& err) {
  std::smatch m;
  std::regex re("上传恢复编号：([a-f0-9]{32})\n");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

std::string assetIdOf(const std::string& out) {
  std::smatch m;
  std::regex re(R"re("id":"(ast_[a-f0-9]{32})")re");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

TEST_F(UploadsTorture, KilledUploadsResumeToTheirExactBytes) {
  const int rounds = envNumber("KELTO_TORTURE_ROUNDS", 6);
  const auto seed =
      static_cast<unsigned>(envNumber("KELTO_TORTURE_SEED", static_cast<int>(std::random_device{}())));
  std::mt19937 rng(seed);
  int kills = 0, tempsLeft = 0;
  std::map<Moment, int> landed;
  // One kill of a run: the record must read back whole, with at most the one temporary file it cut.
  const auto killed = [&](const std::vector<std::string>& args, Moment moment) {
    const int before = tempFiles();
    auto [err, hit] = killDuring(args, moment, rng);
    const int after = tempFiles();
    EXPECT_LE(after - before, 1) << "one kill leaves at most one temporary file";
    tempsLeft += after - before;
    if (hit) {
      ++kills;
      ++landed[moment];
    }
    expectRecordsReadable();
    return err;
  };

  for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    const std::string source = createSource(round, rng);
    const std::string key = "torture/" + std::to_string(round) + ".bin";
    // Every moment comes round in turn for the upload; half the time a second kill, at a moment of
    // its own, interrupts the first resume.
    const std::string err =
        killed({"assets", "upload", "--file", source, "--key", key}, static_cast<Moment>(round % 5));
    const std::string id = resumeIdOf(err);
    ASSERT_FALSE(id.empty()) << "no resume identifier in: " << err;
    if (rng() % 2 == 0) killed({"assets", "resume", id}, static_cast<Moment>(rng() % 5));

    const int before = tempFiles();
    auto done = run({"assets", "resume", id, "--json"});
    ASSERT_EQ(done.status, 0) << done.err << done.out;
    EXPECT_EQ(tempFiles(), before) << "a run that ends leaves no temporary file";
    const std::string copy = home_.path() + "/copy-" + std::to_string(round) + ".bin";
    auto down = run({"assets", "download", "--output", copy, assetIdOf(done.out)});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(readFile(copy) == readFile(source)) << "the stored object is not its source";
    std::filesystem::remove(copy);
    std::filesystem::remove(source);
  }
  expectNoConfirmedPieceSentAgain();
  if (landed[Moment::Put] > 0) {
    EXPECT_GT(severalInFlight_, 0) << "no kill met several parts in flight";
  }
  std::ostringstream note;
  note << kills << " kills survived in " << rounds << " rounds (seed " << seed << "):";
  for (const auto& [moment, n] : landed)
    note << " " << n << " " << kMomentNames[static_cast<int>(moment)] << ";";
  note << " " << severalInFlight_ << " with several parts in flight;";
  note << " " << tempsLeft << " temporary record files left by kills";
  std::cout << note.str() << "\n";
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace kelto::e2e
