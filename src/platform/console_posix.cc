/*
 * Sends all of a text to standard output or standard error through the write system call.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace kelto::platform {

bool StdOutput::write(std::string_view text) {
  const int fd = stream_ == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // Interrupted before any byte went out, so retry.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelto::platform
