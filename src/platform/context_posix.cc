// Cancellation on POSIX: a flag and a self-pipe. The signal handler only stores the flag and writes one
// byte, both async-signal-safe; waits poll the pipe's read end so they wake as soon as the run ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/context.h"

namespace kelto::platform {
namespace {

// The program's only mutable global state. Atomics (lock-free, checked below) because the signal
// handler reads and writes them.
std::atomic<bool> gCancelled{false};
std::atomic<bool> gInterrupted{false};  // a signal has arrived since the last reset
std::atomic<int> gWakeRead{-1};
std::atomic<int> gWakeWrite{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void notify() {
  const int fd = gWakeWrite.load(std::memory_order_acquire);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe is already readable, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

void onInterrupt(int sig) {
  const int saved = errno;
  if (gInterrupted.exchange(true, std::memory_order_acq_rel)) {
    // A second interrupt: the user wants out now, whatever is still winding down. The process ends as
    // the signal would end it; every stored change is published by one final step (the vault's
    // manifest, a record's rename), so what is on disk or in the store stays whole.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  gCancelled.store(true, std::memory_order_release);
  notify();
  errno = saved;
}

// Creates the pipe on first use, so a Context works even when no handler was installed. When the pipe
// cannot be made the descriptors stay -1 and waits fall back to short sleeps.
void ensurePipe() {
  static const bool created = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    gWakeRead.store(fds[0], std::memory_order_release);
    gWakeWrite.store(fds[1], std::memory_order_release);
    return true;
  }();
  (void)created;
}

void drainPipe() {
  const int fd = gWakeRead.load(std::memory_order_acquire);
  if (fd < 0) return;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // empty (EAGAIN) or closed
  }
}

int pollMillis(std::chrono::steady_clock::duration d) {
  // Round up so a wait never ends before its time, and cap at what poll accepts.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

}  // namespace

bool Context::cancelled() const {
  return gCancelled.load(std::memory_order_acquire);
}

void Context::cancel() const {
  ensurePipe();
  gCancelled.store(true, std::memory_order_release);
  notify();
}

bool Context::sleepFor(std::chrono::milliseconds d) const {
  ensurePipe();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  const int fd = gWakeRead.load(std::memory_order_acquire);
  for (;;) {
    if (cancelled()) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (fd < 0) {
      // No pipe: sleep in slices short enough to notice a cancellation within 100 ms.
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, pollMillis(left));
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    } else if (r > 0 && !cancelled()) {
      // A byte without the flag only shows up while resetInterrupt runs; do not spin on it.
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
    }
  }
}

int Context::wakeFd() const {
  ensurePipe();
  return gWakeRead.load(std::memory_order_acquire);
}

void installInterruptHandlers() {
  static const bool installed = [] {
    ensurePipe();
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted system calls: waits notice the interrupt through the pipe, not through EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A write to a closed standard output must fail with EPIPE, not end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return true;
  }();
  (void)installed;
}

void resetInterrupt() {
  ensurePipe();
  gCancelled.store(false, std::memory_order_release);
  gInterrupted.store(false, std::memory_order_release);
  drainPipe();
  // An interrupt that landed between the two steps above would have lost its byte; put it back.
  if (gCancelled.load(std::memory_order_acquire)) notify();
}

}  // namespace kelto::platform
