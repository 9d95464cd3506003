#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/posix_fd.h"

namespace kelto::platform {

namespace {

int fdOf(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

std::expected<File, FileFailure> File::openRead(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling the open; reads of a regular file ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(posix::failureOf(errno));
  return File(fd);
}

std::expected<TempFile, FileFailure> File::createTemp(const std::string& dir, std::string_view prefix,
                                                      std::string_view suffix) {
  // A name in use is skipped, never opened: O_EXCL with O_NOFOLLOW also refuses a planted link.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 16 hexadecimal digits: 64 random bits make a name in use a rarity, and one is simply skipped.
    auto letters = randomHex(8);
    if (!letters) return std::unexpected(FileFailure::Other);
    std::string path = joinPath(dir, std::string(prefix) + *letters + std::string(suffix));
    posix::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(posix::failureOf(errno));
    }
    // The umask may have taken more away; the owner needs both.
    if (::fchmod(fd.get(), 0600) != 0) {
      ::unlink(path.c_str());
      return std::unexpected(FileFailure::Other);
    }
    return TempFile{File(fd.release()), std::move(path)};
  }
  return std::unexpected(FileFailure::Exists);
}

std::expected<HeldTemp, FileFailure> File::createHeld(const Directory& dir, std::string_view prefix,
                                                      std::string_view suffix) {
  const int dirFd = static_cast<int>(dir.handle());
  if (dirFd < 0) return std::unexpected(FileFailure::Other);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto letters = randomHex(8);
    if (!letters) return std::unexpected(FileFailure::Other);
    std::string name = std::string(prefix) + *letters + std::string(suffix);
    // Created as any new file of the user's would be, to learn what that is; owner-only right after.
    posix::Fd fd(
        ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(posix::failureOf(errno));
    }
    // A file system without locks leaves the file unheld; removeAbandoned, which removes only what it
    // could lock itself, then never removes it either. A lock held already is another remover's.
    struct stat st {};
    const bool held = posix::holdWhole(fd.get());
    if ((!held && (errno == EAGAIN || errno == EACCES)) || ::fstat(fd.get(), &st) != 0 ||
        ::fchmod(fd.get(), 0600) != 0) {
      ::unlinkat(dirFd, name.c_str(), 0);
      return std::unexpected(FileFailure::Other);
    }
    return HeldTemp{File(fd.release()), std::move(name), static_cast<std::uint32_t>(st.st_mode & 0777)};
  }
  return std::unexpected(FileFailure::Exists);
}

std::expected<void, FileFailure> File::permit(std::uint32_t mode) {
  if (handle_ < 0 || ::fchmod(fdOf(handle_), static_cast<mode_t>(mode)) != 0)
    return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<FileStatus, FileFailure> File::status() const {
  struct stat st {};
  if (handle_ < 0 || ::fstat(fdOf(handle_), &st) != 0) return std::unexpected(FileFailure::Other);
  return posix::statusOf(st);
}

std::expected<std::size_t, FileFailure> File::readAt(std::uint64_t offset, std::span<char> out) const {
  if (handle_ < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(FileFailure::Other);
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const std::uint64_t at = offset + got;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    const ssize_t n = ::pread(fdOf(handle_), out.data() + got, out.size() - got, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure::Other);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, FileFailure> File::write(std::string_view data) {
  if (handle_ < 0) return std::unexpected(FileFailure::Other);
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileFailure::Other);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FileFailure> File::sync() {
  if (handle_ < 0) return std::unexpected(FileFailure::Other);
  if (::fsync(fdOf(handle_)) != 0) return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<void, FileFailure> File::close() {
  if (handle_ < 0) return {};
  // Linux frees the descriptor even when close fails (EINTR included): never close it twice.
  const int rc = ::close(fdOf(std::exchange(handle_, -1)));
  if (rc != 0) return std::unexpected(FileFailure::Other);
  return {};
}

}  // namespace kelto::platform
