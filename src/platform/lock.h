// Cross-process advisory file locks, released when the holder closes them or its process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"

namespace kelto::platform {

enum class LockAttempt { Acquired, Busy, Failed };

// An open lock file. Closing (destruction) releases any lock held through it.
class LockFile {
 public:
  // Opens the file, creating it with owner-only read/write permissions when absent. Refused when the
  // file is a symbolic link or not a regular file, or when it or its directory belongs to someone else
  // or is writable by group or others: whoever could replace it could hold or redirect the lock.
  static std::expected<LockFile, FileFailure> open(const std::string& path);
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // One non-blocking attempt at an exclusive lock of the file's first byte. Two LockFile objects exclude
  // each other as two processes do, even within one process.
  LockAttempt tryLock();
  void unlock();

 private:
  explicit LockFile(std::intptr_t handle) : handle_(handle) {}
  // The system's handle (a descriptor on POSIX); -1 when there is none.
  std::intptr_t handle_ = -1;
  bool locked_ = false;
};

// How long a lock is waited for: one attempt, then another every `every` until `patience` has passed since
// the first.
struct LockPatience {
  std::chrono::milliseconds every;
  std::chrono::milliseconds patience;
};

// Takes `file`'s lock, reading the time and waiting on `clock`. Acquired; Busy when another holder kept it
// for the whole patience or the run ended while waiting; Failed when the lock cannot be attempted at all
// (no holder is to blame, and waiting would not help).
LockAttempt lockWithin(const Context& ctx, const Clock& clock, LockFile& file, LockPatience patience);

}  // namespace kelto::platform
