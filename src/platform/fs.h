// File-system operations the program needs, behind one seam so a port replaces only this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lookup.h"

namespace kelto::platform {

// Why a file operation failed, as finely as callers tell failures apart.
enum class FileFailure {
  NotFound,  // nothing at the path (or at the source of a rename or link)
  Exists,    // something is already at the target of an exclusive creation or a link
  Refused,   // a symbolic link, an owner other than the user, or writable by group or others
  Other,     // anything else
};

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; on Windows the roaming application-data folder, %APPDATA% when it is an absolute path.
// nullopt when none is usable.
std::optional<std::string> userConfigDir(const Lookup& lookup);
// The environment variable that moves the configuration directory elsewhere (XDG_CONFIG_HOME, APPDATA).
std::string_view configDirVariable();

// Joins path elements with the platform's separator ("\" on Windows, where "/" is read as one too).
std::string joinPath(std::string_view a, std::string_view b);

// The path made absolute against the working directory, without "." elements or repeated separators;
// ".." is kept, since only the file system knows what it leads to. Fails (Other) for an empty path or
// an unreadable working directory.
std::expected<std::string, FileFailure> absolutePath(std::string_view path);

// True when `path` can only name a directory: it ends in a separator, or its last element is "." or
// "..". absolutePath would drop what shows it ("out/new/" becomes "out/new").
bool namesDirectory(std::string_view path);

// The last element of an absolute path as absolutePath writes it, and the directory that holds it
// ("/" or "C:\" for an element of the root).
std::string_view baseName(std::string_view path);
std::string_view parentDir(std::string_view path);

enum class ReadFailure {
  NotFound,    // no file at the path
  OpenFailed,  // any other failure to open it
  NotRegular,  // its status cannot be read, it is not a regular file, or it is larger than allowed
  ReadFailed,  // reading failed
};

// Reads a regular file of at most `maxBytes` bytes. Never blocks on special files and never holds
// more than maxBytes + 1 bytes.
std::expected<std::string, ReadFailure> readSmallFile(const std::string& path, std::size_t maxBytes);

enum class FileType { Regular, Directory, SymbolicLink, Other };

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  // Nanoseconds since 1970-01-01T00:00:00Z.
  std::int64_t modifiedNs = 0;
  // Together the file's identity: two paths name the same file when both are equal (on POSIX the
  // device and inode numbers; elsewhere the volume and file number).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

enum class FinalLink { Follow, NoFollow };

// The status of what is at `path`; with NoFollow a final symbolic link is described itself.
std::expected<FileStatus, FileFailure> fileStatus(const std::string& path, FinalLink link);

// Moves `from` to `to` in one step, replacing a file at `to`. Both lie on one file system.
std::expected<void, FileFailure> renameFile(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to`; Exists when anything (even a dangling link) is there.
std::expected<void, FileFailure> linkFile(const std::string& from, const std::string& to);

// Removes the name `path` (a file or a link, never a directory).
std::expected<void, FileFailure> removeFile(const std::string& path);

// Flushes the directory's entries to stable storage, so that a rename or link into it survives a
// power loss. Succeeds where the file system cannot flush a directory.
std::expected<void, FileFailure> syncDir(const std::string& path);

// An open directory. The names its operations take are single elements, looked up in this directory
// itself: once it is open, a directory swapped in on the path to it (a link repointed, a directory
// moved) is never written to. Destruction closes it.
// Whether `name` is `prefix` + 16 lower-case hexadecimal digits + `suffix`: a temporary file's name
// of the form Directory::removeAbandoned looks for.
bool temporaryName(std::string_view name, std::string_view prefix, std::string_view suffix);

class Directory {
 public:
  // Opens the directory at `path` (links on the way are followed once, now). NotFound when nothing is
  // there; Other for anything else, a file included.
  static std::expected<Directory, FileFailure> open(const std::string& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The status of `name` in it; a final link is described itself.
  std::expected<FileStatus, FileFailure> status(const std::string& name) const;
  // Moves `from` to `to` in one step, replacing a file at `to`.
  std::expected<void, FileFailure> rename(const std::string& from, const std::string& to) const;
  // Gives the file `from` a second name `to`; Exists when anything (even a dangling link) is there.
  std::expected<void, FileFailure> link(const std::string& from, const std::string& to) const;
  // Removes the name (a file or a link, never a directory).
  std::expected<void, FileFailure> remove(const std::string& name) const;
  // Flushes the directory's entries to stable storage, as syncDir does.
  std::expected<void, FileFailure> sync() const;

  // Removes what a killed process of this program left behind: the regular files named `prefix` +
  // 16 lower-case hexadecimal digits + `suffix` that no process holds open as a HeldTemp (file.h) and
  // that nobody wrote to for a minute (a file is held a moment after its creation, not at once).
  // Anything else, and whatever cannot be removed, is left as it is.
  void removeAbandoned(std::string_view prefix, std::string_view suffix) const;
  // The names of the regular files in it (links and directories left out), in no order; what cannot be
  // read is missing.
  std::vector<std::string> fileNames() const;

  // The system's handle (a descriptor on POSIX), for this layer's own files.
  std::intptr_t handle() const { return handle_; }

 private:
  explicit Directory(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // -1 once moved from
};

// Creates the directory and its parents with owner-only permissions where missing. The directory itself,
// new or existing, must belong to the user and be writable by nobody else (Refused otherwise): lock files
// and records live there.
std::expected<void, FileFailure> makePrivateDirs(const std::string& path);

}  // namespace kelto::platform
