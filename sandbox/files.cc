/*
 * Provides whole-file writes, an owner-only state directory and a lock between processes. Failed
 * system calls come back as text naming the path and the reason. Fd owns a descriptor and closes
 * it on destruction, which the early returns rely on.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kelto::sandbox {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                                 mode_t mode) {
  std::random_device random;
  std::filesystem::path temp;
  Fd fd;
  // O_EXCL refuses a name already taken; only that case earns another random name, up to 16 tries
  // in all.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = path;
    temp += ".tmp-" + std::to_string(random());
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return std::unexpected(failure("cannot create", temp, errno));
  }
  if (!fd.valid()) return std::unexpected(failure("cannot create", temp, EEXIST));
  // The mode given to open is narrowed by the umask; the files here must have exactly this one.
  int err = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
  // write may take fewer bytes than asked, so done moves on by what was taken; an interrupted call
  // is repeated.
  for (std::size_t done = 0; err == 0 && done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      err = n == 0 ? EIO : errno;
    }
  }
  // The data is flushed before the rename, so a crash should not leave path naming a file whose
  // content was never stored.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // release() keeps the destructor from closing the same descriptor number again.
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  // The temporary file is in the same directory, so the rename swaps it in as one step.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(temp.c_str());
  return std::unexpected(failure("cannot write", path, err));
}

std::expected<std::filesystem::path, std::string> ensureStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return std::unexpected(failure("cannot resolve", dir, ec.value()));
  // "/srv/state/" has no file name after its last slash; this makes it "/srv/state".
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();
  if (!std::filesystem::exists(absolute, ec)) {
    std::filesystem::create_directories(absolute.parent_path(), ec);
    if (ec) return std::unexpected(failure("cannot create", absolute.parent_path(), ec.value()));
    if (::mkdir(absolute.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failure("cannot create", absolute, errno));
    }
    // mkdir's mode is narrowed by the umask; the state directory is owner-only whatever the umask.
    ::chmod(absolute.c_str(), 0700);
  }
  if (!std::filesystem::is_directory(absolute, ec)) {
    return std::unexpected(absolute.string() + " is not a directory");
  }
  return absolute;
}

// Waits until the lock is free. It lasts as long as the returned Fd stays open, so the caller must
// hold on to it.
std::expected<Fd, std::string> lockFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(failure("cannot open", path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(failure("cannot lock", path, errno));
  }
  return fd;
}

}  // namespace kelto::sandbox
