#include <limits>
#include <utility>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t valueOf(HANDLE h) {
  return reinterpret_cast<std::intptr_t>(h);
}

// What others may do while the file is open: everything, as on POSIX, so a file being read or written
// can still be renamed into place or removed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::expected<File, FileFailure> File::openRead(const std::string& path) {
  const auto name = windows::wide(path);
  if (!name || name->empty()) return std::unexpected(FileFailure::Other);
  windows::Handle h(::CreateFileW(name->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(windows::failureOf(::GetLastError()));
  return File(valueOf(h.release()));
}

std::expected<TempFile, FileFailure> File::createTemp(const std::string& dir, std::string_view prefix,
                                                      std::string_view suffix) {
  windows::OwnerOnly ownerOnly;
  if (ownerOnly.attributes() == nullptr) return std::unexpected(FileFailure::Other);
  // A name in use is skipped, never opened: CREATE_NEW fails on anything there, a link included.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 16 hexadecimal digits: 64 random bits make a name in use a rarity, and one is simply skipped.
    auto letters = randomHex(8);
    if (!letters) return std::unexpected(FileFailure::Other);
    std::string path = joinPath(dir, std::string(prefix) + *letters + std::string(suffix));
    const auto name = windows::wide(path);
    if (!name) return std::unexpected(FileFailure::Other);
    windows::Handle h(::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                    ownerOnly.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return std::unexpected(windows::failureOf(err));
    }
    return TempFile{File(valueOf(h.release())), std::move(path)};
  }
  return std::unexpected(FileFailure::Exists);
}

std::expected<HeldTemp, FileFailure> File::createHeld(const Directory& dir, std::string_view prefix,
                                                      std::string_view suffix) {
  if (dir.handle() == -1) return std::unexpected(FileFailure::Other);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto letters = randomHex(8);
    if (!letters) return std::unexpected(FileFailure::Other);
    std::string name = std::string(prefix) + *letters + std::string(suffix);
    // Held by its sharing: no other writer, and Directory::removeAbandoned, which shares nothing, cannot
    // open it while this handle lives. Deletion is shared, so that it can be named into place. Its
    // permissions are the directory's, as any new file's.
    windows::Handle h = windows::openIn(handleOf(dir.handle()), name, GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!h) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return std::unexpected(windows::failureOf(err));
    }
    return HeldTemp{File(valueOf(h.release())), std::move(name), 0};
  }
  return std::unexpected(FileFailure::Exists);
}

std::expected<void, FileFailure> File::permit(std::uint32_t) {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<FileStatus, FileFailure> File::status() const {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  return windows::statusOf(handleOf(handle_));
}

std::expected<std::size_t, FileFailure> File::readAt(std::uint64_t offset, std::span<char> out) const {
  if (handle_ == -1 || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return std::unexpected(FileFailure::Other);
  }
  const HANDLE h = handleOf(handle_);
  // A read at an offset moves the position of a file opened for plain I/O; put it back, so that reads
  // never disturb writes.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(h, LARGE_INTEGER{}, &position, FILE_CURRENT))
    return std::unexpected(FileFailure::Other);
  std::size_t got = 0;
  bool ok = true;
  while (got < out.size()) {
    const std::uint64_t at = offset + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(h, out.data() + got, want, &n, &where)) {
      ok = ::GetLastError() == ERROR_HANDLE_EOF;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  if (!::SetFilePointerEx(h, position, nullptr, FILE_BEGIN) || !ok)
    return std::unexpected(FileFailure::Other);
  return got;
}

std::expected<void, FileFailure> File::write(std::string_view data) {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  while (!data.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handleOf(handle_), data.data(), chunk, &n, nullptr))
      return std::unexpected(FileFailure::Other);
    data.remove_prefix(n);
  }
  return {};
}

std::expected<void, FileFailure> File::sync() {
  if (handle_ == -1) return std::unexpected(FileFailure::Other);
  if (!::FlushFileBuffers(handleOf(handle_))) return std::unexpected(FileFailure::Other);
  return {};
}

std::expected<void, FileFailure> File::close() {
  if (handle_ == -1) return {};
  if (!::CloseHandle(handleOf(std::exchange(handle_, -1)))) return std::unexpected(FileFailure::Other);
  return {};
}

}  // namespace kelto::platform
