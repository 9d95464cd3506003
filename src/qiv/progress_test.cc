/*
 * Checks the progress line, the throttling of redraws and the machine-readable feed against exact
 * expected text. Time comes from a fake clock that the tests move by hand, so rates and times left
 * are fixed numbers. One group calls progressText with ready-made states; another drives Progress
 * through begin, advance, moveTo, write and end and compares what reached the captured streams.
 * The last test sends feed lines through feedLine and back through readFeedLine.
 */
#include "qiv/progress.h"

#include <gtest/gtest.h>

#include "testing/capture.h"
#include "testing/fake_clock.h"

namespace kelto::qiv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(ProgressText, ShowsBytesRateAndTimeLeft) {
  struct Case {
    std::string what;
    ProgressState state;
    std::string text;
  };
  // The rate leaves out resumed bytes: (600 - 500) MiB in 2 s is 50 MiB/s, and the remaining 400
  // MiB take 8 s. The time left comes from the unrounded rate: 1536 B in 10 s is 153.6 B/s, shown
  // as 154, and 20969984 B at 153.6 B/s give 136523 s, which is 37:55:23.
  const std::vector<Case> cases = {
      {"nothing moved yet", {"上传", 0, 1024 * kMiB, 0, 0ms}, "上传 0 B / 1.0 GiB · -- · 剩余 --"},
      {"no time passed", {"上传", 5, 1000, 0, 0ms}, "上传 5 B / 1000 B · -- · 剩余 --"},
      {"halfway",
       {"上传", 512 * kMiB, 1024 * kMiB, 0, 10s},
       "上传 512.0 MiB / 1.0 GiB · 51.2 MiB/s · 剩余 0:10"},
      {"resumed: the earlier bytes are not part of the rate",
       {"上传", 600 * kMiB, 1000 * kMiB, 500 * kMiB, 2s},
       "上传 600.0 MiB / 1000.0 MiB · 50.0 MiB/s · 剩余 0:08"},
      {"kibibytes and hours",
       {"下载", 1536, 20 * kMiB, 0, 10s},
       "下载 1.5 KiB / 20.0 MiB · 154 B/s · 剩余 37:55:23"},
      {"beyond a hundred hours", {"下载", 1, 1024 * kMiB, 0, 1s}, "下载 1 B / 1.0 GiB · 1 B/s · 剩余 --"},
      {"more than the total counts as the total",
       {"校验", 2000, 1000, 0, 1s},
       "校验 1000 B / 1000 B · 1000 B/s · 剩余 0:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressText(c.state), c.text) << c.what;
}

// Standard error as a terminal would be.
class Terminal final : public platform::Output {
 public:
  bool write(std::string_view s) override {
    // Text is appended, so a test sees the whole sequence of draws and erasures until it clears
    // the string.
    text += s;
    ++writes;
    return true;
  }
  bool terminal() const override { return true; }
  std::string text;
  int writes = 0;
};

TEST(Progress, DrawsOnATerminalInPlaceAndErasesBeforeEveryLine) {
  Terminal err;
  test::FakeClock clock;
  Progress progress(err, clock.clock());
  progress.begin("上传", 1000);
  progress.advance(100);
  EXPECT_EQ(err.text, "") << "nothing is drawn before a tenth of a second has passed";
  clock.at += 100ms;
  progress.advance(100);
  // 200 B in 0.1 s are 2000 B/s, shown as 2.0 KiB/s; the remaining 800 B need 0.4 s, shown as
  // 0:00.
  EXPECT_EQ(err.text, "\r上传 200 B / 1000 B · 2.0 KiB/s · 剩余 0:00\x1b[K");
  err.text.clear();

  // The program's own line is never mixed with the progress line.
  ASSERT_TRUE(progress.write("上传恢复编号：x\n"));
  EXPECT_EQ(err.text, "\r\x1b[K上传恢复编号：x\n");
  err.text.clear();
  progress.write("next\n");
  EXPECT_EQ(err.text, "next\n") << "nothing to erase";

  // A refused attempt's bytes are taken back.
  clock.at += 1s;
  // Setting the count back draws nothing by itself, though a second has passed; the next advance
  // draws. The rate still counts from begin: 500 B in 1.1 s are 455 B/s.
  progress.moveTo(0);
  progress.advance(500);
  EXPECT_EQ(err.text, "next\n\r上传 500 B / 1000 B · 455 B/s · 剩余 0:01\x1b[K");
  err.text.clear();
  progress.end();
  EXPECT_EQ(err.text, "\r\x1b[K");
  // A second end writes nothing, because the line is already gone.
  progress.end();
  clock.at += 1s;
  progress.advance(1);
  EXPECT_EQ(err.text, "\r\x1b[K") << "nothing after the end";
}

TEST(Progress, RedrawsAtMostTenTimesASecond) {
  Terminal err;
  test::FakeClock clock;
  Progress progress(err, clock.clock());
  progress.begin("下载", 1 << 30);
  for (int i = 0; i < 10000; ++i) {
    clock.at += 1ms;
    progress.advance(1 << 16);
  }
  // 10000 steps of 1 ms make 10 s, so a draw each 100 ms gives 100. The count also requires a
  // redraw to be a single write.
  EXPECT_EQ(err.writes, 100);
  {
    ProgressScope scope(&progress, "下载", 10);
    clock.at += 1s;
    progress.advance(1);
  }
  EXPECT_TRUE(err.text.ends_with("\r下载 1 B / 10 B · 1 B/s · 剩余 0:09\x1b[K\r\x1b[K"))
      << "a scope ends its line";
}

TEST(Progress, WritesOnlyTheProgramsLinesWhenNotATerminal) {
  test::Capture err;
  test::FakeClock clock;
  Progress progress(err, clock.clock());
  {
    ProgressScope scope(&progress, "上传", 1000, 100);
    for (int i = 0; i < 10; ++i) {
      clock.at += 1s;
      progress.advance(10);
    }
    progress.write("上传恢复编号：x\n");
  }
  EXPECT_EQ(err.text, "上传恢复编号：x\n");
}

TEST(Progress, FeedsPlainCountsAsOftenAsItWouldDrawAndNothingOnStandardError) {
  test::Capture err, feed;
  test::FakeClock clock;
  Progress progress(err, clock.clock(), &feed);
  {
    ProgressScope scope(&progress, "上传", 1000, 100);
    for (int i = 0; i < 10; ++i) {
      clock.at += 50ms;
      progress.advance(90);
    }
    progress.moveTo(150);  // a refused attempt: the feed tells it as it is
    clock.at += 100ms;
    progress.advance(50);
    progress.write("上传恢复编号：x\n");
  }
  // Steps of 50 ms let a line out at every second advance: 100, then 280, 460 and so on. The end
  // adds nothing here, since 200 was already sent.
  EXPECT_EQ(feed.text,
            "upload 100 1000\nupload 280 1000\nupload 460 1000\nupload 640 1000\nupload 820 1000\n"
            "upload 1000 1000\nupload 200 1000\n");
  EXPECT_EQ(err.text, "上传恢复编号：x\n");
  feed.text.clear();
  {
    ProgressScope scope(&progress, "校验", 10);
    progress.advance(10);
  }
  { ProgressScope scope(&progress, "下载", 0); }
  EXPECT_EQ(feed.text, "verify 0 10\nverify 10 10\ndownload 0 0\n")
      << "the end sends what the last line missed";
}

TEST(ProgressFeed, LinesReadBackAndAnythingElseIsRefused) {
  // The largest 64-bit count must survive, and a done count above the total is still a valid line.
  for (const FeedLine& l : {FeedLine{"upload", 0, 0}, FeedLine{"download", 7, 18446744073709551615u},
                            FeedLine{"verify", 5, 3}, FeedLine{"other", 1, 2}}) {
    const std::string line = feedLine(l);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(readFeedLine(std::string_view(line).substr(0, line.size() - 1)), l) << line;
  }
  // The number 18446744073709551616 is one more than 64 bits hold; signs, leading zeros, doubled
  // spaces and a kept newline are refused too.
  for (std::string_view bad :
       {"", "upload", "upload 1", "upload 1 2 3", "upload  1 2", "upload -1 2", "upload 1 +2", "upload 01 2",
        "upload 1 18446744073709551616", "send 1 2", "upload 1 2\n", "upload 1 x"}) {
    EXPECT_FALSE(readFeedLine(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelto::qiv
