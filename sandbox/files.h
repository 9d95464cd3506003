// Small file helpers for the state directory.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelto::sandbox {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes the file so that no reader ever sees it half-written: a new temporary file in the same
// directory with the given mode, flushed, then renamed over the path.
std::expected<void, std::string> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                                                 mode_t mode);

// Creates the directory (and missing parents) when absent, the last one with mode 0700; an existing
// directory is left as it is. Returns its absolute, normalised path.
std::expected<std::filesystem::path, std::string> ensureStateDir(const std::filesystem::path& dir);

// Holds an exclusive advisory lock on the file (created when absent) until it goes.
std::expected<Fd, std::string> lockFile(const std::filesystem::path& path);

}  // namespace kelto::sandbox
