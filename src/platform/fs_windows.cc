// File-system operations on Windows. Paths are UTF-8 here and UTF-16 towards the system; both "\" and
// "/" separate elements, and paths this layer makes use "\".
// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/windows_support.h"

namespace kelto::platform {

using windows::failureOf;
using windows::Handle;

namespace {

// Between 1601-01-01 (the system's epoch) and 1970-01-01, in the system's 100-nanosecond units.
constexpr std::int64_t kEpochDifference = 116444736000000000;

bool separator(char c) {
  return c == '\\' || c == '/';
}

std::size_t lastSeparator(std::string_view path) {
  return path.find_last_of("\\/");
}

// The length of the part of an absolute path that names its root: "C:\" (3), or "\\server\share\"
// without its final separator. 0 when the path is not absolute.
std::size_t rootLength(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && separator(path[2])) return 3;
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // \\server\share: the root is both names.
    std::size_t end = path.find_first_of("\\/", 2);
    if (end == std::string_view::npos) return path.size();
    end = path.find_first_of("\\/", end + 1);
    return end == std::string_view::npos ? path.size() : end;
  }
  return 0;
}

std::optional<std::wstring> currentDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

// The full path the system makes of `path` (for the drive-relative forms "\x" and "C:x").
std::optional<std::string> systemFullPath(std::string_view path) {
  const auto name = windows::wide(path);
  if (!name) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(name->c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return windows::narrow(buf);
    }
    buf.resize(n);
  }
}

FileType typeOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT)) {
      return FileType::SymbolicLink;
    }
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::Directory;
  return ::GetFileType(h) == FILE_TYPE_DISK ? FileType::Regular : FileType::Other;
}

std::expected<void, FileFailure> lastFailure() {
  return std::unexpected(failureOf(::GetLastError()));
}

// A single name in a directory: no separator, and neither "." nor "..", which would lead out of it.
bool element(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

// A file written to less than this long ago may be one another process has just created and not yet
// held; removeAbandoned leaves it.
constexpr std::int64_t kAbandonedAfterNs = 60'000'000'000;

// Gives the open file `h` the name `to` in the directory `dir`: a second name (link), or its new one.
std::expected<void, FileFailure> nameIn(HANDLE h, HANDLE dir, std::string_view to, bool link, bool replace) {
  const auto name = windows::wide(to);
  if (!name) return std::unexpected(FileFailure::Other);
  // The rename and link records have one layout: a flag, the directory, the name's length and the name.
  const std::size_t bytes = name->size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_LINK_INFORMATION) + bytes);
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buf.data());
  if (info == nullptr) return std::unexpected(FileFailure::Other);  // never; GCC 12 at -O3 cannot tell
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::copy(name->begin(), name->end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const auto klass = static_cast<FILE_INFORMATION_CLASS>(link ? 11 /* FileLinkInformation */
                                                              : 10 /* FileRenameInformation */);
  const NTSTATUS status = ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), klass);
  if (status < 0) return std::unexpected(failureOf(::RtlNtStatusToDosError(status)));
  return {};
}

}  // namespace

namespace windows {

std::expected<FileStatus, FileFailure> statusOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(FileFailure::Other);
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ticks - kEpochDifference, 100, &ns)) return std::unexpected(FileFailure::Other);
  return FileStatus{
      .type = typeOf(h, info),
      .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modifiedNs = ns,
      .device = info.dwVolumeSerialNumber,
      .inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
  };
}

Handle openIn(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
              ULONG options) {
  auto wideName = element(name) ? windows::wide(name) : std::nullopt;
  if (!wideName || dir == nullptr) {
    ::SetLastError(ERROR_INVALID_NAME);
    return Handle();
  }
  UNICODE_STRING text{};
  text.Buffer = wideName->data();
  text.Length = static_cast<USHORT>(wideName->size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = dir;
  attributes.ObjectName = &text;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return Handle();
  }
  return Handle(h);
}

}  // namespace windows

std::optional<std::string> userConfigDir(const Lookup& lookup) {
  // %APPDATA% names the roaming folder to the user's programs; the known folder is the same place
  // when the variable is missing.
  std::string appData = lookup("APPDATA");
  if (rootLength(appData) > 0) return appData;
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path != nullptr) out = windows::narrow(path);
  ::CoTaskMemFree(path);
  if (out && out->empty()) out.reset();
  return out;
}

std::string_view configDirVariable() {
  return "APPDATA";
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !separator(out.back())) out += '\\';
  out += b;
  return out;
}

std::expected<std::string, FileFailure> absolutePath(std::string_view path) {
  if (path.empty()) return std::unexpected(FileFailure::Other);
  std::string joined;
  if (rootLength(path) > 0) {
    joined = path;
  } else if (separator(path.front()) || (path.size() >= 2 && path[1] == ':')) {
    // "\x" or "C:x": against the root or the working directory of a drive. The system resolves ".."
    // too, which is only fine because the rest of the path keeps its own.
    const std::size_t head = separator(path.front()) ? 1 : 2;
    auto base = systemFullPath(path.substr(0, head));
    if (!base) return std::unexpected(FileFailure::Other);
    joined = joinPath(*base, path.substr(head));
  } else {
    const auto cwd = currentDir();
    if (!cwd) return std::unexpected(FileFailure::Other);
    joined = joinPath(windows::narrow(*cwd), path);
  }
  const std::size_t root = rootLength(joined);
  if (root == 0) return std::unexpected(FileFailure::Other);
  std::string out = joined.substr(0, root);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  if (!separator(out.back())) out += '\\';
  for (std::size_t start = root; start <= joined.size();) {
    std::size_t end = joined.find_first_of("\\/", start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view element = std::string_view(joined).substr(start, end - start);
    if (!element.empty() && element != ".") {
      if (!separator(out.back())) out += '\\';
      out += element;
    }
    start = end + 1;
  }
  // A drive's root keeps its separator ("C:\"); nothing else ends in one.
  if (out.size() > 3 && separator(out.back())) out.pop_back();
  return out;
}

bool namesDirectory(std::string_view path) {
  if (path.empty()) return false;
  if (separator(path.back()) || (path.size() == 2 && path[1] == ':')) return true;
  const std::string_view last = baseName(path);
  return last == "." || last == "..";
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = lastSeparator(path);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentDir(std::string_view path) {
  const std::size_t slash = lastSeparator(path);
  if (slash == std::string_view::npos) return {};
  // The root keeps its separator: "C:\x" lies in "C:\".
  const std::size_t root = rootLength(path);
  if (root > 0 && slash < root) return path.substr(0, root);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::expected<std::string, ReadFailure> readSmallFile(const std::string& path, std::size_t maxBytes) {
  const auto name = windows::wide(path);
  if (!name) return std::unexpected(ReadFailure::OpenFailed);
  Handle h(::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const FileFailure f = failureOf(::GetLastError());
    if (f == FileFailure::NotFound) return std::unexpected(ReadFailure::NotFound);
    // A directory cannot be opened as a file here; on POSIX it opens and then is no regular file.
    const DWORD attributes = ::GetFileAttributesW(name->c_str());
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return std::unexpected(directory ? ReadFailure::NotRegular : ReadFailure::OpenFailed);
  }
  LARGE_INTEGER size{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(h.get(), &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    return std::unexpected(ReadFailure::NotRegular);
  }
  // The file may grow between the size check and the read: read at most one byte beyond the limit.
  std::string data(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(data.size() - got, 1u << 30));
    if (!::ReadFile(h.get(), data.data() + got, want, &n, nullptr))
      return std::unexpected(ReadFailure::ReadFailed);
    if (n == 0) break;
    got += n;
  }
  if (got > maxBytes) return std::unexpected(ReadFailure::NotRegular);
  data.resize(got);
  return data;
}

std::expected<FileStatus, FileFailure> fileStatus(const std::string& path, FinalLink link) {
  const auto name = windows::wide(path);
  if (!name || name->empty()) return std::unexpected(FileFailure::Other);
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (link == FinalLink::NoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle h(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (!h) return std::unexpected(failureOf(::GetLastError()));
  return windows::statusOf(h.get());
}

std::expected<void, FileFailure> renameFile(const std::string& from, const std::string& to) {
  const auto source = windows::wide(from);
  const auto target = windows::wide(to);
  if (!source || !target) return std::unexpected(FileFailure::Other);
  // Write-through: the rename is on disk when this returns, as a flushed directory is on POSIX.
  if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastFailure();
  }
  return {};
}

std::expected<void, FileFailure> linkFile(const std::string& from, const std::string& to) {
  const auto source = windows::wide(from);
  const auto target = windows::wide(to);
  if (!source || !target) return std::unexpected(FileFailure::Other);
  if (!::CreateHardLinkW(target->c_str(), source->c_str(), nullptr)) return lastFailure();
  return {};
}

std::expected<void, FileFailure> removeFile(const std::string& path) {
  const auto name = windows::wide(path);
  if (!name) return std::unexpected(FileFailure::Other);
  if (::DeleteFileW(name->c_str())) return {};
  // A link to a directory is removed as a directory, without touching what it points to.
  const DWORD err = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && ::RemoveDirectoryW(name->c_str())) {
    return {};
  }
  return std::unexpected(failureOf(err));
}

std::expected<void, FileFailure> syncDir(const std::string& path) {
  // Renames and links are written through when made (renameFile); a directory itself cannot be
  // flushed without administrator rights. Only its existence is checked.
  const auto name = windows::wide(path);
  if (!name) return std::unexpected(FileFailure::Other);
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastFailure();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<Directory, FileFailure> Directory::open(const std::string& path) {
  const auto name = windows::wide(path);
  if (!name || name->empty()) return std::unexpected(FileFailure::Other);
  // Not shared for deletion: while it is open, the directory itself cannot be moved or removed.
  Handle h(::CreateFileW(
      name->c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(failureOf(::GetLastError()));
  const auto st = windows::statusOf(h.get());
  if (!st || st->type != FileType::Directory) return std::unexpected(FileFailure::Other);
  return Directory(reinterpret_cast<std::intptr_t>(h.release()));
}

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// Everyone may go on using the file meanwhile, as on POSIX: a held temporary file shares deletion.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::expected<FileStatus, FileFailure> Directory::status(const std::string& name) const {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  Handle h = windows::openIn(reinterpret_cast<HANDLE>(handle_), name, FILE_READ_ATTRIBUTES, kShareAll,
                             FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (!h) return std::unexpected(failureOf(::GetLastError()));
  return windows::statusOf(h.get());
}

std::expected<void, FileFailure> Directory::rename(const std::string& from, const std::string& to) const {
  const HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == -1 || !element(to)) return std::unexpected(FileFailure::Other);
  Handle h = windows::openIn(dir, from, DELETE, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
  if (!h) return lastFailure();
  return nameIn(h.get(), dir, to, false, true);
}

std::expected<void, FileFailure> Directory::link(const std::string& from, const std::string& to) const {
  const HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == -1 || !element(to)) return std::unexpected(FileFailure::Other);
  Handle h = windows::openIn(dir, from, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
  if (!h) return lastFailure();
  return nameIn(h.get(), dir, to, true, false);
}

std::expected<void, FileFailure> Directory::remove(const std::string& name) const {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  Handle h = windows::openIn(reinterpret_cast<HANDLE>(handle_), name, DELETE, kShareAll, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT);
  if (!h) return lastFailure();
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone)) return lastFailure();
  return {};
}

std::expected<void, FileFailure> Directory::sync() const {
  // A directory cannot be flushed without administrator rights; the file itself was flushed before it
  // was named here.
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  return {};
}

void Directory::removeAbandoned(std::string_view prefix, std::string_view suffix) const {
  const HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == -1) return;
  FILETIME nowTime{};
  ::GetSystemTimeAsFileTime(&nowTime);
  const std::int64_t now =
      (static_cast<std::int64_t>((static_cast<std::uint64_t>(nowTime.dwHighDateTime) << 32) |
                                 nowTime.dwLowDateTime) -
       kEpochDifference) *
      100;
  for (const std::string& name : fileNames()) {
    if (!temporaryName(name, prefix, suffix)) continue;
    // Shared with nobody: a live download's open handle makes this open fail, and the file is left.
    Handle h = windows::openIn(dir, name, DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE);
    if (!h) continue;
    const auto st = windows::statusOf(h.get());
    if (!st || st->type != FileType::Regular || now - st->modifiedNs < kAbandonedAfterNs ||
        !windows::onlyOwnerWrites(h.get())) {
      continue;
    }
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
  }
}

std::vector<std::string> Directory::fileNames() const {
  std::vector<std::string> names;
  const HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  if (handle_ == -1) return names;
  std::vector<unsigned char> buf(64 * 1024);
  for (auto klass = FileFullDirectoryRestartInfo;
       ::GetFileInformationByHandleEx(dir, klass, buf.data(), static_cast<DWORD>(buf.size()));
       klass = FileFullDirectoryInfo) {
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf.data() + at);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if ((e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
        names.push_back(windows::narrow(name));
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return names;
}

std::expected<void, FileFailure> makePrivateDirs(const std::string& path) {
  if (path.empty()) return std::unexpected(FileFailure::Other);
  windows::OwnerOnly ownerOnly;
  if (ownerOnly.attributes() == nullptr) return std::unexpected(FileFailure::Other);
  // Walk the parents first, so every directory this creates admits the user alone. The root ("C:\",
  // "\\server\share") is never created.
  const std::size_t root = rootLength(path);
  for (std::size_t end = path.find_first_of("\\/", std::max<std::size_t>(root, 1));;
       end = path.find_first_of("\\/", end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && !separator(part.back()) && part.size() > root) {
      const auto name = windows::wide(part);
      if (!name) return std::unexpected(FileFailure::Other);
      if (!::CreateDirectoryW(name->c_str(), ownerOnly.attributes()) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return lastFailure();
      }
    }
    if (end == std::string::npos) break;
  }
  Handle dir = windows::openNoFollow(path, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING, 0);
  if (!dir) return std::unexpected(FileFailure::Other);
  const auto st = windows::statusOf(dir.get());
  if (!st) return std::unexpected(FileFailure::Other);
  // A link could lead anywhere; a directory someone else made, or may write to, could swap what kelto
  // locks or reads for their own.
  if (st->type == FileType::SymbolicLink) return std::unexpected(FileFailure::Refused);
  if (st->type != FileType::Directory) return std::unexpected(FileFailure::Other);
  if (!windows::onlyOwnerWrites(dir.get())) return std::unexpected(FileFailure::Refused);
  return {};
}

}  // namespace kelto::platform
