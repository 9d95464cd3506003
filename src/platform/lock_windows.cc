// Lock files through byte-range locks. A lock belongs to the handle it was taken through, so two
// LockFile objects of one process exclude each other as two processes do; the system releases it when
// the handle closes or the process ends.
#include <limits>
#include <utility>

// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <winternl.h>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

std::expected<LockFile, FileFailure> LockFile::open(const std::string& path) {
  // Whoever could replace the file, or the directory holding it, could hold or redirect the lock. The
  // directory is opened and checked once, and the file opened relative to that very handle: a directory
  // put in its place by path meanwhile is never the one the lock file lands in.
  const std::string_view dir = parentDir(path);
  const std::string_view base = baseName(path);
  auto name = windows::wide(base);
  if (!name || name->empty() || base == "." || base == ".." ||
      base.find_first_of("\\/:") != std::string_view::npos ||
      name->size() * sizeof(wchar_t) > std::numeric_limits<USHORT>::max()) {
    return std::unexpected(FileFailure::Other);
  }
  windows::Handle parent =
      windows::openNoFollow(dir.empty() ? "." : std::string(dir),
                            READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE, OPEN_EXISTING, 0);
  if (!parent) return std::unexpected(windows::failureOf(::GetLastError()));
  auto dirStatus = windows::statusOf(parent.get());
  if (!dirStatus || dirStatus->type != FileType::Directory || !windows::onlyOwnerWrites(parent.get())) {
    return std::unexpected(FileFailure::Refused);
  }

  windows::OwnerOnly ownerOnly;
  if (ownerOnly.attributes() == nullptr) return std::unexpected(FileFailure::Other);
  UNICODE_STRING text;
  text.Length = static_cast<USHORT>(name->size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  text.Buffer = name->data();
  OBJECT_ATTRIBUTES where;
  InitializeObjectAttributes(&where, &text, OBJ_CASE_INSENSITIVE, parent.get(),
                             ownerOnly.attributes()->lpSecurityDescriptor);
  IO_STATUS_BLOCK io{};
  HANDLE opened = nullptr;
  // A link or other reparse point at the name is opened as itself, and then refused below.
  const NTSTATUS status = ::NtCreateFile(
      &opened, GENERIC_READ | GENERIC_WRITE | READ_CONTROL | SYNCHRONIZE, &where, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) return std::unexpected(windows::failureOf(::RtlNtStatusToDosError(status)));
  windows::Handle h(opened);
  auto st = windows::statusOf(h.get());
  if (!st) return std::unexpected(FileFailure::Other);
  if (st->type != FileType::Regular || !windows::onlyOwnerWrites(h.get()))
    return std::unexpected(FileFailure::Refused);
  return LockFile(reinterpret_cast<std::intptr_t>(h.release()));
}

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LockFile::~LockFile() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

LockAttempt LockFile::tryLock() {
  if (handle_ == -1) return LockAttempt::Failed;
  if (locked_) return LockAttempt::Acquired;
  OVERLAPPED first{};
  if (::LockFileEx(handleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
    locked_ = true;
    return LockAttempt::Acquired;
  }
  const DWORD err = ::GetLastError();
  return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? LockAttempt::Busy : LockAttempt::Failed;
}

void LockFile::unlock() {
  if (handle_ == -1 || !locked_) return;
  OVERLAPPED first{};
  ::UnlockFileEx(handleOf(handle_), 0, 1, 0, &first);
  locked_ = false;
}

}  // namespace kelto::platform
