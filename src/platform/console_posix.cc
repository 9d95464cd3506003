/*
 * Writes text to POSIX descriptors: the two standard streams, or a pipe inherited under a given
 * number. Both go through one loop that finishes short writes. An inherited number passes every
 * check before an object takes the descriptor over and closes it on destruction.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/console.h"

namespace kelto::platform {

namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the text: if 4 of 10 bytes go out, the next round offers the
    // other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class DescriptorOutput final : public Output {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  ~DescriptorOutput() override { ::close(fd_); }
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;
  bool write(std::string_view text) override { return writeAll(fd_, text); }

 private:
  int fd_;
};

}  // namespace

bool StdOutput::write(std::string_view text) {
  return writeAll(stream_ == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, text);
}

std::unique_ptr<Output> inheritedOutput(std::string_view number) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
  // "3x" stops before its end and an overflowing number sets ec, so both give null, as do
  // negatives and 0 to 2.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || fd <= STDERR_FILENO)
    return nullptr;
  // Only a pipe: a number set by mistake must not lead to a file or socket of the process's own.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  // The access mode is a masked value to compare, not single bits to test.
  if (flags < 0 || ((flags & O_ACCMODE) != O_WRONLY && (flags & O_ACCMODE) != O_RDWR)) return nullptr;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<DescriptorOutput>(fd);
}

}  // namespace kelto::platform
