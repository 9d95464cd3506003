/*
 * Finds the program's directory, its companion programs and the real target of a path. The
 * companion search starts from programDir() and goes on to the install directory only when the
 * first place answers NotFound.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>

#include "platform/posix_fd.h"
#include "platform/program.h"

namespace kelto::platform {

std::string programDir() {
  std::array<char, 4096> path{};
  // readlink adds no terminating NUL, so the text is built from the n bytes it reports.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  return std::string(parentDir(std::string_view(path.data(), static_cast<std::size_t>(n))));
}

std::expected<std::string, FileFailure> companionProgram(std::string_view name,
                                                         const std::string& installDir) {
  for (const std::string& dir : {programDir(), installDir}) {
    if (dir.empty()) continue;
    const std::string path = joinPath(dir, name);
    // The same trust rule as the credential-store module: no link, nothing others could have written.
    auto fd = posix::openUnshared(path, O_RDONLY, true);
    if (fd) return path;
    if (fd.error() != FileFailure::NotFound) return std::unexpected(fd.error());
  }
  return std::unexpected(FileFailure::NotFound);
}

std::expected<std::string, FileFailure> resolvedPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, which must go back through free
  // once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return std::unexpected(errno == ENOENT ? FileFailure::NotFound : FileFailure::Other);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kelto::platform
