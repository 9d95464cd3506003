// The run's cancellation context. A console interrupt (SIGINT, or Ctrl+C and Ctrl+Break on Windows) or
// SIGTERM cancels it; every wait and every request of the program watches it, so a cancelled run ends
// within 100 ms.
#pragma once

#include <chrono>

namespace kelto::platform {

class Context {
 public:
  // True once the run was interrupted (or `cancel` was called).
  bool cancelled() const;

  // Cancels the run as an interrupt would; for tests and for callers that give up early.
  void cancel() const;

  // Sleeps for `d` or until the run is cancelled, whichever comes first. Returns false when cancelled.
  bool sleepFor(std::chrono::milliseconds d) const;

  // A file descriptor that becomes readable when the run is cancelled, for I/O waits (poll); -1 on
  // Windows, where this layer's waits watch an event of its own instead.
  int wakeFd() const;
};

// Installs the interrupt handlers once, before the run starts. The first interrupt cancels the run; a
// second one ends the process at once, as the signal does by default. The only mutable global state of
// the program is the flag (and its wake-up pipe) these handlers set.
void installInterruptHandlers();

// Clears the cancellation so one process can run several commands in tests.
void resetInterrupt();

}  // namespace kelto::platform
