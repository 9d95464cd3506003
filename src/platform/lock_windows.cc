// Lock files through byte-range locks. A lock belongs to the handle it was taken through, so two
// LockFile objects of one process exclude each other as two processes do; the system releases it when
// the handle closes or the process ends.
#include <utility>

#include "platform/lock.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::expected<LockFile, FileFailure> LockFile::open(const std::string& path) {
  // Whoever could replace the file, or the directory holding it, could hold or redirect the lock.
  const std::string_view dir = parentDir(path);
  windows::Handle parent = windows::openNoFollow(dir.empty() ? "." : std::string(dir),
                                                 READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
  if (!parent) return std::unexpected(windows::failureOf(::GetLastError()));
  auto dirStatus = windows::statusOf(parent.get());
  if (!dirStatus || dirStatus->type != FileType::Directory || !windows::onlyOwnerWrites(parent.get())) {
    return std::unexpected(FileFailure::Refused);
  }

  windows::OwnerOnly ownerOnly;
  windows::Handle h = windows::openNoFollow(path, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, ownerOnly.attributes());
  if (!h) return std::unexpected(windows::failureOf(::GetLastError()));
  auto st = windows::statusOf(h.get());
  if (!st) return std::unexpected(FileFailure::Other);
  if (st->type != FileType::Regular || !windows::onlyOwnerWrites(h.get()))
    return std::unexpected(FileFailure::Refused);
  return LockFile(reinterpret_cast<std::intptr_t>(h.release()));
}

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LockFile::~LockFile() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

LockAttempt LockFile::tryLock() {
  if (handle_ == -1) return LockAttempt::Failed;
  if (locked_) return LockAttempt::Acquired;
  OVERLAPPED first{};
  if (::LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
    locked_ = true;
    return LockAttempt::Acquired;
  }
  const DWORD err = ::GetLastError();
  return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? LockAttempt::Busy : LockAttempt::Failed;
}

void LockFile::unlock() {
  if (handle_ == -1 || !locked_) return;
  OVERLAPPED first{};
  ::UnlockFileEx(handleOf(handle_), 0, 1, 0, &first);
  locked_ = false;
}

}  // namespace kelto::platform
