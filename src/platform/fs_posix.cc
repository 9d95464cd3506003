#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/posix_fd.h"

namespace kelto::platform {

using posix::failureOf;
using posix::Fd;

namespace {

// A mode from stat is never a link, since stat follows links; SymbolicLink needs a mode from
// lstat. FIFOs, sockets and devices end up as Other.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::SymbolicLink;
  return FileType::Other;
}

// A single name in a directory: no separator, and neither "." nor "..", which would lead out of it.
bool element(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A file written to less than this long ago may be one another process has just created and not yet
// held; removeAbandoned leaves it.
constexpr std::int64_t kAbandonedAfterNs = 60'000'000'000;

}  // namespace

namespace posix {

bool holdWhole(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however long it grows
  return ::fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Folds seconds and nanoseconds into one signed 64-bit count, which reaches from about 1677 to
// 2262. A time outside that range fails with Other instead of wrapping to a wrong date.
std::expected<FileStatus, FileFailure> statusOf(const struct stat& st) {
  std::int64_t ns = 0;
  // Before 1970 the seconds are negative while the nanoseconds still count forward: -1 s and
  // 900'000'000 ns give -100'000'000.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns) || st.st_size < 0) {
    return std::unexpected(FileFailure::Other);
  }
  return FileStatus{
      .type = typeOf(st.st_mode),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modifiedNs = ns,
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino),
  };
}

// Checks the directory through its descriptor and then opens the name relative to that same
// descriptor, so replacing the directory's path in between cannot lead the open elsewhere.
std::expected<Fd, FileFailure> openUnshared(const std::string& path, int flags, bool rootToo) {
  const std::string name(baseName(path));
  // A bare name has no slash, so baseName returns the whole path and parentDir would be empty; "."
  // stands in for it.
  const std::string dir = name.size() == path.size() ? "." : std::string(parentDir(path));
  if (name.empty()) return std::unexpected(FileFailure::Other);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return std::unexpected(failureOf(errno));
  struct stat st {};
  if (::fstat(dirFd.get(), &st) != 0) return std::unexpected(FileFailure::Other);
  if (!onlyOwnerWrites(st, rootToo)) return std::unexpected(FileFailure::Refused);

  // O_NOFOLLOW makes a link in the last element fail with ELOOP, reported as Refused. The mode
  // 0600 counts only when the flags include O_CREAT, and the umask may narrow it.
  Fd fd(::openat(dirFd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return std::unexpected(errno == ELOOP ? FileFailure::Refused : failureOf(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileFailure::Other);
  // st now describes the file, no longer the directory, and the file has to pass the same
  // ownership test.
  if (!S_ISREG(st.st_mode) || !onlyOwnerWrites(st, rootToo)) return std::unexpected(FileFailure::Refused);
  return fd;
}

}  // namespace posix

std::optional<std::string> userConfigDir(const Lookup& lookup) {
  std::string xdg = lookup("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = lookup("HOME");
  if (home.empty()) return std::nullopt;
  return joinPath(home, ".config");
}

std::string_view configDirVariable() {
  return "XDG_CONFIG_HOME";
}

// An empty first part returns the second unchanged. A leading slash in the second is not dropped:
// "/a" and "/b" give "/a//b".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::expected<std::string, FileFailure> absolutePath(std::string_view path) {
  if (path.empty()) return std::unexpected(FileFailure::Other);
  std::string joined;
  if (path.front() != '/') {
    std::vector<char> buf(4096);
    // The buffer doubles from 4096 bytes while getcwd reports ERANGE, and the call fails once 1
    // MiB is too small as well.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() >= (1u << 20)) return std::unexpected(FileFailure::Other);
      buf.resize(buf.size() * 2);
    }
    joined = buf.data();
    // getcwd names an unreachable working directory "(unreachable)/…"; that is no absolute path.
    if (joined.empty() || joined.front() != '/') return std::unexpected(FileFailure::Other);
    joined += '/';
  }
  joined += path;
  std::string out;
  // Splits at slashes and keeps elements that are neither empty nor ".": "/a//./b/" becomes
  // "/a/b". After a trailing slash start equals the size, which yields one last empty element and
  // then ends the loop.
  for (std::size_t start = 0; start <= joined.size();) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view element = std::string_view(joined).substr(start, end - start);
    if (!element.empty() && element != ".") {
      out += '/';
      out += element;
    }
    start = end + 1;
  }
  // push_back, not `= "/"`: GCC 12 at -O3 reports a false overlap (-Wrestrict) for that assignment.
  if (out.empty()) out.push_back('/');
  return out;
}

bool namesDirectory(std::string_view path) {
  if (path.empty() || path.back() == '/') return !path.empty();
  const std::string_view last = baseName(path);
  return last == "." || last == "..";
}

// The result is a view into the argument and must not outlive it. A path that ends in a slash has
// an empty base name.
std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Cutting at a slash in position 0 would leave nothing, so "/b.txt" keeps that slash and gives
  // "/".
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::expected<std::string, ReadFailure> readSmallFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps a FIFO or device from stalling the open; fstat refuses them right after.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return std::unexpected(errno == ENOENT ? ReadFailure::NotFound : ReadFailure::OpenFailed);
  }
  struct stat st {};
  // A negative size is ruled out before the cast, which would turn it into a huge number.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return std::unexpected(ReadFailure::NotRegular);
  }
  // The file may grow between fstat and read: read at most one byte beyond the limit and refuse then.
  std::string data(maxBytes + 1, '\0');
  std::size_t got = 0;
  // read may return less than asked for, so the loop goes on until the end of the file or a full
  // buffer; a call interrupted by a signal is repeated.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::ReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With a limit of 1024 the buffer holds 1025 bytes: 1024 read is accepted, 1025 means the file
  // outgrew the limit.
  if (got > maxBytes) return std::unexpected(ReadFailure::NotRegular);
  data.resize(got);
  return data;
}

std::expected<FileStatus, FileFailure> fileStatus(const std::string& path, FinalLink link) {
  struct stat st {};
  const int rc = link == FinalLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(failureOf(errno));
  return posix::statusOf(st);
}

// A link at the target is replaced itself, not what it points to. When both names already are the
// same file, rename succeeds and leaves both in place.
std::expected<void, FileFailure> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failureOf(errno));
  return {};
}

std::expected<void, FileFailure> linkFile(const std::string& from, const std::string& to) {
  // No AT_SYMLINK_FOLLOW: a link at `from` is linked itself, as it is; the callers link their own files.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return std::unexpected(failureOf(errno));
  return {};
}

// Only the name goes; the data stays while another hard link or an open descriptor holds the file.
std::expected<void, FileFailure> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(failureOf(errno));
  return {};
}

std::expected<void, FileFailure> syncDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(failureOf(errno));
  // EINVAL: this file system keeps no directory to flush; the entry is as safe as it can be made.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<Directory, FileFailure> Directory::open(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(failureOf(errno));
  return Directory(fd.release());
}

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<FileStatus, FileFailure> Directory::status(const std::string& name) const {
  if (handle_ < 0 || !element(name)) return std::unexpected(FileFailure::Other);
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(failureOf(errno));
  return posix::statusOf(st);
}

std::expected<void, FileFailure> Directory::rename(const std::string& from, const std::string& to) const {
  if (handle_ < 0 || !element(from) || !element(to)) return std::unexpected(FileFailure::Other);
  const int fd = static_cast<int>(handle_);
  if (::renameat(fd, from.c_str(), fd, to.c_str()) != 0) return std::unexpected(failureOf(errno));
  return {};
}

std::expected<void, FileFailure> Directory::link(const std::string& from, const std::string& to) const {
  if (handle_ < 0 || !element(from) || !element(to)) return std::unexpected(FileFailure::Other);
  const int fd = static_cast<int>(handle_);
  // No AT_SYMLINK_FOLLOW: a link at `from` is linked itself, as it is.
  if (::linkat(fd, from.c_str(), fd, to.c_str(), 0) != 0) return std::unexpected(failureOf(errno));
  return {};
}

std::expected<void, FileFailure> Directory::remove(const std::string& name) const {
  if (handle_ < 0 || !element(name)) return std::unexpected(FileFailure::Other);
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0) return std::unexpected(failureOf(errno));
  return {};
}

std::expected<void, FileFailure> Directory::sync() const {
  if (handle_ < 0) return std::unexpected(FileFailure::Other);
  if (::fsync(static_cast<int>(handle_)) != 0 && errno != EINVAL) return std::unexpected(FileFailure::Other);
  return {};
}

void Directory::removeAbandoned(std::string_view prefix, std::string_view suffix) const {
  if (handle_ < 0) return;
  const int dirFd = static_cast<int>(handle_);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  for (const std::string& name : fileNames()) {
    if (!temporaryName(name, prefix, suffix)) continue;
    // Opened for writing, since only a writer may take the lock that tells a live holder apart.
    Fd fd(::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::int64_t written =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (nowNs - written < kAbandonedAfterNs || !posix::holdWhole(fd.get())) continue;
    // Only the very file judged here: the name must still lead to it.
    struct stat there {};
    if (::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
        there.st_ino != st.st_ino) {
      continue;
    }
    (void)::unlinkat(dirFd, name.c_str(), 0);
  }
}

std::vector<std::string> Directory::fileNames() const {
  std::vector<std::string> names;
  if (handle_ < 0) return names;
  const int dirFd = static_cast<int>(handle_);
  // The listing reads through a descriptor of its own, so this directory's stays where it is.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return names;
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return names;
  }
  while (const struct dirent* e = ::readdir(list)) {
    struct stat st {};
    const bool regular = e->d_type == DT_REG ||
                         (e->d_type == DT_UNKNOWN &&
                          ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
    if (regular) names.emplace_back(e->d_name);
  }
  ::closedir(list);
  return names;
}

std::expected<void, FileFailure> makePrivateDirs(const std::string& path) {
  if (path.empty()) return std::unexpected(FileFailure::Other);
  // Walk the parents first, so every directory this creates gets owner-only permissions.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // The search starts at 1 to pass over the root's slash: "/a/b" gives "/a", then the whole path
    // once find returns npos.
    const std::string part = path.substr(0, end);
    // Repeated or trailing slashes yield parts such as "/a/", whose directory was already handled
    // as "/a".
    if (!part.empty() && part.back() != '/') {
      // EEXIST also covers a plain file of that name; the next mkdir or the S_ISDIR check below
      // then fails.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failureOf(errno));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(FileFailure::Other);
  // A directory someone else made, or may write to, could swap what kelto locks or reads for their own.
  if (!posix::onlyOwnerWrites(st, false)) return std::unexpected(FileFailure::Refused);
  return {};
}

}  // namespace kelto::platform
