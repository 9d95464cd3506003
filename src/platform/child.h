// Child processes, and the one wait that watches standard input and every child's output together.
// kelto-mcp runs each tool call as a child and never blocks on any one of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kelto::platform {

// A program running as a child: its standard input empty, its standard output and error on pipes this
// process reads (through Streams), its environment this process's own. Destruction ends a child that
// still runs and reaps it. Move-only.
//
// A child may also be given a feed: the write end of a third pipe at a descriptor number of the
// caller's choosing, for lines the child writes beside its output (POSIX only; on Windows no feed is
// made and streams() says so).
class Child {
 public:
  // Starts `program` (an absolute path, never looked up on PATH) with `args` after its name, its
  // environment this process's with the "NAME=value" entries of `extraEnv` added (replacing their names),
  // and a feed at descriptor `feed` when it is above 2.
  static std::expected<Child, FileFailure> start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& extraEnv = {},
                                                 int feed = -1);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Asks the child to stop as a console interrupt would (SIGINT; Ctrl+Break on Windows).
  void interrupt();
  // Ends the child at once.
  void kill();
  // Waits for the child to end (its output streams have closed by then) and reaps it; its exit status,
  // or -1 when it did not exit normally. A second call returns the same.
  int wait();
  // How many streams Streams reports the end of: standard output and error, and the feed if it has one.
  int streams() const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  friend class Streams;
  std::unique_ptr<State> state_;
};

// What one wait brought: bytes, or the end, of standard input or of one stream of one child.
struct Arrival {
  enum class From { Input, Out, Err, Feed };
  From from = From::Input;
  std::size_t child = 0;  // the index, in the span given to wait, of the child it came from
  std::string bytes;      // empty when `ended`
  bool ended = false;
};

// Standard input and the children's output streams, watched together. One per process.
class Streams {
 public:
  Streams();
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Waits until standard input (while it has not ended) or a stream of one of `children` has bytes or
  // ends, the run is cancelled, or `timeout` passes; returns what arrived (nothing on a timeout or a
  // cancellation). A stream reported ended is not watched again.
  std::vector<Arrival> wait(std::span<Child* const> children, std::chrono::milliseconds timeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A broken pipe shows as a failed write rather than ending the process (standard output of a server
// whose host has gone away).
void ignoreBrokenPipe();

}  // namespace kelto::platform
