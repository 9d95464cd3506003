#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace kelto::platform {

namespace {

// Closes the descriptor on every path out of the reader.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> userConfigDir(const Lookup& lookup) {
  std::string xdg = lookup("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = lookup("HOME");
  if (home.empty()) return std::nullopt;
  return joinPath(home, ".config");
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::expected<std::string, ReadFailure> readSmallFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps a FIFO or device from stalling the open; fstat refuses them right after.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT ? ReadFailure::NotFound : ReadFailure::OpenFailed);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return std::unexpected(ReadFailure::NotRegular);
  }
  // The file may grow between fstat and read: read at most one byte beyond the limit and refuse then.
  std::string data(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::ReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return std::unexpected(ReadFailure::NotRegular);
  data.resize(got);
  return data;
}

}  // namespace kelto::platform
