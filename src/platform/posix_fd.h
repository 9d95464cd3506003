// Shared by the POSIX sources of this layer only (never included above it): an owning descriptor, the
// mapping of errno to the layer's file failures, and the test for files others could have changed.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

#include "platform/fs.h"

namespace kelto::platform::posix {

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline FileFailure failureOf(int err) {
  switch (err) {
    case ENOENT:
      return FileFailure::NotFound;
    case EEXIST:
      return FileFailure::Exists;
    default:
      return FileFailure::Other;
  }
}

// The layer's description of a status the system gave (fs_posix.cc); Other when the time does not fit.
std::expected<FileStatus, FileFailure> statusOf(const struct stat& st);

// True when only the user could have written what `st` describes: it belongs to the effective user (or to
// root, when `rootToo`), and neither its group nor others may write to it.
inline bool onlyOwnerWrites(const struct stat& st, bool rootToo) {
  const bool owner = st.st_uid == ::geteuid() || (rootToo && st.st_uid == 0);
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Takes an open-file-description lock on the whole file, without waiting: false when another open of
// it (in any process) holds one. Released when the last descriptor of this open is closed.
bool holdWhole(int fd);

// Opens `path` with `flags` (O_CREAT makes it owner-only) without following a final link. Refused when
// it is no regular file, or when it or its directory fails onlyOwnerWrites. The checks and the open go
// through descriptors, so nothing swapped in after a check is used.
std::expected<Fd, FileFailure> openUnshared(const std::string& path, int flags, bool rootToo);

}  // namespace kelto::platform::posix
