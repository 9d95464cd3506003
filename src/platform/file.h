// An open file: positional reads of a source file, and the temporary files that are written whole,
// flushed and then put in place by a rename or a link (fs.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace kelto::platform {

struct TempFile;
struct HeldTemp;

// Owns an open file; destruction closes it.
class File {
 public:
  // Opens an existing file for reading. Never blocks on a special file: check status() before reading.
  static std::expected<File, FileFailure> openRead(const std::string& path);

  // Creates a new, empty file named prefix + random letters + suffix in `dir`, exclusively (never an
  // existing name), readable and writable by the owner only, and opens it for writing.
  static std::expected<TempFile, FileFailure> createTemp(const std::string& dir, std::string_view prefix,
                                                         std::string_view suffix);

  // Creates a new, empty file named prefix + 16 random lower-case hexadecimal digits + suffix in the
  // open directory `dir`, exclusively, and opens it for writing, held: while it stays open, no
  // Directory::removeAbandoned of any process removes it. The file is readable and writable by the
  // owner only until `permit` gives it HeldTemp::newFileMode. Other when it cannot be held.
  static std::expected<HeldTemp, FileFailure> createHeld(const Directory& dir, std::string_view prefix,
                                                         std::string_view suffix);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The status of the open file itself, whatever its path names by now.
  std::expected<FileStatus, FileFailure> status() const;

  // Reads up to out.size() bytes starting at `offset`, fewer only where the file ends (0 at or past its
  // end). Neither uses nor moves the file's position.
  std::expected<std::size_t, FileFailure> readAt(std::uint64_t offset, std::span<char> out) const;

  // Writes all of `data` at the file's position.
  std::expected<void, FileFailure> write(std::string_view data);

  // Flushes the file's bytes and status to stable storage.
  std::expected<void, FileFailure> sync();

  // Gives the open file the permissions `mode` (POSIX mode bits); does nothing on Windows, where a
  // file's permissions come from its directory.
  std::expected<void, FileFailure> permit(std::uint32_t mode);

  // Closes the file now and reports what the system said; a later call, or destruction, does nothing.
  std::expected<void, FileFailure> close();

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  // The system's handle (a descriptor on POSIX); -1 once closed.
  std::intptr_t handle_ = -1;
};

struct TempFile {
  File file;
  std::string path;
};

struct HeldTemp {
  File file;
  std::string name;  // in the directory it was created in
  // What a new file of the user gets there (0666 less the umask, and what the directory's default
  // permissions take away), for `permit` before the file is put in place.
  std::uint32_t newFileMode = 0;
};

}  // namespace kelto::platform
