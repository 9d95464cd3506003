/*
 * Shows a transfer's progress as one redrawn terminal line and, where a feed is given, as text
 * records. `begin` starts a transfer, `advance` and `moveTo` change its position, and `end` closes
 * it, after which the position calls do nothing. Drawing happens inside `advance`, at most once
 * per interval, so a stalled transfer leaves its last line standing.
 */
#include "qiv/progress.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace kelto::qiv {

namespace {

using namespace std::chrono_literals;

// A fast transfer must not spend its time drawing.
constexpr auto kRedrawEvery = 100ms;
// Back to the line's start, then erase to its end: what a shorter line leaves behind goes too.
constexpr std::string_view kErase = "\r\x1b[K";

std::string bytesText(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
  }
  // The table starts at KiB, and the value is at least 1024 here, so the loop runs at least once
  // and the index is valid. 1536 gives "1.5 KiB".
  int unit = -1;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

// 3725 gives "1:02:05" and 65 gives "1:05"; from 100 hours on the estimate is dropped.
std::string durationText(std::uint64_t seconds) {
  char buf[32];
  if (seconds >= 100 * 3600) return "--";
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  }
  return buf;
}

// The feed's phase for a line's label; the labels are the uploader's and the downloader's.
std::string_view phaseOf(std::string_view label) {
  if (label == "上传") return "upload";
  if (label == "下载") return "download";
  if (label == "校验") return "verify";
  return "other";
}

// Accepts just the form `std::to_string` writes: an empty field, a leading zero as in "07", a
// sign, trailing characters or an overflow gives nullopt.
std::optional<std::uint64_t> readCount(std::string_view digits) {
  std::uint64_t n = 0;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string feedLine(const FeedLine& line) {
  return line.phase + " " + std::to_string(line.done) + " " + std::to_string(line.total) + "\n";
}

// The line must come without its newline, which would fail as part of the total, as does a third
// space.
std::optional<FeedLine> readFeedLine(std::string_view line) {
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view phase = line.substr(0, a);
  if (phase != "upload" && phase != "download" && phase != "verify" && phase != "other") return std::nullopt;
  auto done = readCount(line.substr(a + 1, b - a - 1));
  auto total = readCount(line.substr(b + 1));
  if (!done || !total) return std::nullopt;
  return FeedLine{.phase = std::string(phase), .done = *done, .total = *total};
}

// Bytes present before the start do not count toward the rate. With 1 MiB resumed, 3 MiB done of 7
// MiB and 4 s elapsed, 2 MiB moved: 512.0 KiB/s, and the other 4 MiB take "0:08".
std::string progressText(const ProgressState& s) {
  // Clamped so that the unsigned `total - done` below cannot wrap.
  const std::uint64_t done = std::min(s.done, s.total);
  const std::uint64_t moved = done > s.resumed ? done - s.resumed : 0;
  const double seconds = std::chrono::duration<double>(s.elapsed).count();
  std::string rate = "--";
  std::string left = "--";
  if (moved > 0 && seconds > 0) {
    const double perSecond = static_cast<double>(moved) / seconds;
    rate = bytesText(perSecond) + "/s";
    left = durationText(static_cast<std::uint64_t>(static_cast<double>(s.total - done) / perSecond + 0.5));
  }
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap in `"literal" + std::string`.
  std::string text(s.label);
  text.append(" ").append(bytesText(static_cast<double>(done)));
  text.append(" / ").append(bytesText(static_cast<double>(s.total)));
  text.append(" · ").append(rate).append(" · 剩余 ").append(left);
  return text;
}

Progress::Progress(platform::Output& err, platform::Clock clock, platform::Output* feed)
    : err_(err), feed_(feed), clock_(std::move(clock)), terminal_(err.terminal()) {}

Progress::~Progress() {
  end();
}

bool Progress::write(std::string_view text) {
  erase();
  return err_.write(text);
}

void Progress::begin(std::string_view label, std::uint64_t total, std::uint64_t done) {
  erase();
  active_ = terminal_ || feed_ != nullptr;
  if (!active_) return;
  label_ = std::string(label);
  began_ = drawn_ = clock_.now();
  state_ = ProgressState{.label = label_, .done = done, .total = total, .resumed = done};
  feed();
}

void Progress::advance(std::uint64_t bytes) {
  if (!active_) return;
  state_.done += bytes;
  const platform::Time now = clock_.now();
  if (now - drawn_ >= kRedrawEvery) draw(now);
}

// Going back below the resumed mark lowers it too: resumed at 100 and moved to 40, the bytes from
// 40 on count toward the rate.
void Progress::moveTo(std::uint64_t done) {
  if (!active_) return;
  state_.done = done;
  state_.resumed = std::min(state_.resumed, done);
}

// Reports the last position if the interval held it back. A second call, as from the destructor,
// does nothing.
void Progress::end() {
  if (active_ && state_.done != fed_) feed();
  erase();
  active_ = false;
}

// Keeps the unclamped count, which `end` compares with `state_.done`. A failed write drops the
// feed for good, while the terminal line goes on.
void Progress::feed() {
  fed_ = state_.done;
  const FeedLine line{.phase = std::string(phaseOf(label_)),
                      .done = std::min(state_.done, state_.total),
                      .total = state_.total};
  if (feed_ != nullptr && !feed_->write(feedLine(line))) feed_ = nullptr;
}

void Progress::draw(platform::Time now) {
  drawn_ = now;
  feed();
  if (!terminal_) return;
  state_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - began_);
  // Even a failed write may have left part of the line on the screen: it is erased all the same.
  (void)err_.write(std::string("\r").append(progressText(state_)).append("\x1b[K"));
  shown_ = true;
}

// Without a line on screen nothing is written, so redirected output gets no escape codes.
void Progress::erase() {
  if (!shown_) return;
  shown_ = false;
  (void)err_.write(kErase);
}

}  // namespace kelto::qiv
