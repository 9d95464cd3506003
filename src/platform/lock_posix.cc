#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/lock.h"
#include "platform/posix_fd.h"

namespace kelto::platform {

namespace {

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Open-file-description locks belong to the open file, not to the process, so two LockFile objects of
// one process exclude each other as two processes do, and closing one never drops the other's lock.
int lockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

std::expected<LockFile, FileFailure> LockFile::open(const std::string& path) {
  // Whoever could replace the file, or the directory holding it, could hold or redirect the lock.
  auto fd = posix::openUnshared(path, O_RDWR | O_CREAT, false);
  if (!fd) return std::unexpected(fd.error());
  return LockFile(fd->release());
}

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LockFile::~LockFile() {
  // Closing the last descriptor of the open file releases its lock.
  if (handle_ >= 0) ::close(fdOf(handle_));
}

LockAttempt LockFile::tryLock() {
  if (handle_ < 0) return LockAttempt::Failed;
  if (locked_) return LockAttempt::Acquired;
  if (lockByte(fdOf(handle_), F_WRLCK) == 0) {
    locked_ = true;
    return LockAttempt::Acquired;
  }
  return errno == EAGAIN || errno == EACCES ? LockAttempt::Busy : LockAttempt::Failed;
}

void LockFile::unlock() {
  if (handle_ < 0 || !locked_) return;
  lockByte(fdOf(handle_), F_UNLCK);
  locked_ = false;
}

}  // namespace kelto::platform
