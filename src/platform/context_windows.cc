// Cancellation on Windows: a flag and a manual-reset event. The console delivers Ctrl+C and Ctrl+Break
// on a thread of its own; the handler only stores the flag and sets the event, and waits watch the event
// so they wake as soon as the run ends.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/context.h"
#include "platform/windows_support.h"

namespace kelto::platform {
namespace {

// The program's only mutable global state, with the event below.
std::atomic<bool> gCancelled{false};
std::atomic<bool> gInterrupted{false};  // an interrupt has arrived since the last reset

HANDLE wakeEvent() {
  // Made on first use, so a Context works even when no handler was installed; it lives as long as the
  // process. Without it waits fall back to short sleeps.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

void notify() {
  if (HANDLE e = wakeEvent()) ::SetEvent(e);
}

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  // A second interrupt: the user wants out now. Declining it passes it to the system's handler, which
  // ends the process; every stored change is published by one final step, so what is stored stays whole.
  if (gInterrupted.exchange(true, std::memory_order_acq_rel)) return FALSE;
  gCancelled.store(true, std::memory_order_release);
  notify();
  return TRUE;
}

DWORD waitMillis(std::chrono::steady_clock::duration d) {
  // Round up so a wait never ends before its time, and stay below INFINITE.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<decltype(ms)>(ms, 0, INFINITE - 1));
}

}  // namespace

namespace windows {

HANDLE cancelEvent() {
  return wakeEvent();
}

}  // namespace windows

bool Context::cancelled() const {
  return gCancelled.load(std::memory_order_acquire);
}

void Context::cancel() const {
  gCancelled.store(true, std::memory_order_release);
  notify();
}

bool Context::sleepFor(std::chrono::milliseconds d) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  const HANDLE event = wakeEvent();
  for (;;) {
    if (cancelled()) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    if (event == nullptr) {
      // No event: sleep in slices short enough to notice a cancellation within 100 ms.
      ::Sleep(waitMillis(std::min<Clock::duration>(left, std::chrono::milliseconds(20))));
      continue;
    }
    if (::WaitForSingleObject(event, waitMillis(left)) == WAIT_OBJECT_0 && !cancelled()) {
      // Set without the flag only while resetInterrupt runs; do not spin on it.
      ::Sleep(waitMillis(std::min<Clock::duration>(left, std::chrono::milliseconds(5))));
    }
  }
}

int Context::wakeFd() const {
  return -1;
}

void installInterruptHandlers() {
  static const bool installed = [] {
    (void)wakeEvent();
    return ::SetConsoleCtrlHandler(onControl, TRUE) != FALSE;
  }();
  (void)installed;
}

void resetInterrupt() {
  gCancelled.store(false, std::memory_order_release);
  gInterrupted.store(false, std::memory_order_release);
  if (HANDLE e = wakeEvent()) ::ResetEvent(e);
  // An interrupt that landed between the steps above would have lost its signal; put it back.
  if (gCancelled.load(std::memory_order_acquire)) notify();
}

}  // namespace kelto::platform
