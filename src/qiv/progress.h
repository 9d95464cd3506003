// Transfer progress for people: while bytes move, one line on a terminal's standard error with the
// bytes done of the total, the rate and the time left, redrawn in place and erased at the end. On any
// other stream nothing of it is written. For a program running kelto (kelto-mcp), the same counts as
// plain lines on a feed it asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/console.h"

namespace kelto::qiv {

// What one progress line shows.
struct ProgressState {
  std::string_view label;                // what is being done ("上传", "下载", "校验")
  std::uint64_t done = 0;                // bytes done, those of an earlier run included
  std::uint64_t total = 0;               // bytes in all
  std::uint64_t resumed = 0;             // bytes already done when this run began: not part of the rate
  std::chrono::milliseconds elapsed{0};  // since this run began
};

// The line's text, without the codes that redraw it, e.g. "上传 12.5 MiB / 1.0 GiB · 41.3 MiB/s · 剩余
// 0:24". The rate and the time left read "--" until some time has passed and some bytes moved.
std::string progressText(const ProgressState& state);

// One line of the progress feed: "<phase> <done> <total>\n", the phase "upload", "download", "verify"
// or "other", the counts in bytes as decimal integers. Nothing else is ever written to the feed.
struct FeedLine {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const FeedLine&) const = default;
};
// The variable naming the feed's descriptor, set by kelto-mcp for the kelto it runs.
inline constexpr std::string_view kFeedVariable = "KELTO_PROGRESS_FD";
std::string feedLine(const FeedLine& line);
// A line as feedLine writes it, its newline left off; nullopt for anything else.
std::optional<FeedLine> readFeedLine(std::string_view line);

// Standard error with one progress line kept below what is written to it. Text written through it
// first erases the line, so the program's own lines stay exactly as written. The line is drawn only
// when `err` is a terminal, at most ten times a second. With a feed, a feed line goes out at the start,
// as often as the line would be drawn, and at the end when the count moved since.
class Progress final : public platform::Output {
 public:
  // `err` (and `feed`, unless null) must outlive the progress; `clock` times the redraws and the rate.
  Progress(platform::Output& err, platform::Clock clock, platform::Output* feed = nullptr);
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Erases the line, then writes `text` to `err`.
  bool write(std::string_view text) override;

  // Starts a line for `total` bytes of which `done` are done already (a resumed transfer).
  void begin(std::string_view label, std::uint64_t total, std::uint64_t done = 0);
  // Counts `bytes` more; redraws when the last draw is old enough.
  void advance(std::uint64_t bytes);
  // Sets the count back (or on) to `done`: the bytes of a refused attempt did not reach the service.
  void moveTo(std::uint64_t done);
  std::uint64_t done() const { return state_.done; }
  // Erases the line; nothing is drawn until the next begin.
  void end();

 private:
  void draw(platform::Time now);
  void erase();
  void feed();

  platform::Output& err_;
  platform::Output* feed_;  // null once a write to it failed
  std::uint64_t fed_ = 0;   // the count of the last feed line
  platform::Clock clock_;
  bool terminal_;
  bool active_ = false;
  bool shown_ = false;  // a line is on the screen
  platform::Time began_{};
  platform::Time drawn_{};
  std::string label_;
  ProgressState state_;
};

// Ends the progress line of a transfer when the scope is left, whatever the outcome.
class ProgressScope {
 public:
  // `progress` (null: nothing) must outlive the scope.
  ProgressScope(Progress* progress, std::string_view label, std::uint64_t total, std::uint64_t done = 0)
      : progress_(progress) {
    if (progress_ != nullptr) progress_->begin(label, total, done);
  }
  ~ProgressScope() {
    if (progress_ != nullptr) progress_->end();
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  Progress* progress_;
};

}  // namespace kelto::qiv
