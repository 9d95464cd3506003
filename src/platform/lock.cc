// The wait for a lock, the same on every system.
#include "platform/lock.h"

namespace kelto::platform {

LockAttempt lockWithin(const Context& ctx, const Clock& clock, LockFile& file, LockPatience patience) {
  const Time deadline = clock.now() + patience.patience;
  for (;;) {
    const LockAttempt attempt = file.tryLock();
    if (attempt != LockAttempt::Busy) return attempt;
    const Time now = clock.now();
    if (now >= deadline || !clock.wait(ctx, now + patience.every)) return LockAttempt::Busy;
  }
}

}  // namespace kelto::platform
