// Shared by the Windows sources of this layer only (never included above it): an owning handle, text
// between UTF-8 and the system's UTF-16, the mapping of system errors to the layer's file failures, and
// the test for files and directories others could have changed.
#pragma once

#include <windows.h>
// After windows.h, whose types it builds on: the system's native calls behind openIn and the renames.
#include <winternl.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace kelto::platform::windows {

// Closes the handle when it goes out of scope. Both of the system's "no handle" values read as empty.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_;
};

// UTF-8 as UTF-16; nullopt for text that is not UTF-8 or holds a NUL (no system name may).
std::optional<std::wstring> wide(std::string_view utf8);
// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

FileFailure failureOf(DWORD err);

// The layer's description of an open file or directory (fs_windows.cc).
std::expected<FileStatus, FileFailure> statusOf(HANDLE h);

// Opens `path` for `access` without following a final link (a reparse point is opened itself); a
// directory too. The sharing lets others read, write, rename and remove it meanwhile, as POSIX does.
Handle openNoFollow(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                    SECURITY_ATTRIBUTES* security = nullptr);

// Opens `name`, a single element, inside the open directory `dir`: looked up in that directory itself,
// never along a path from the root (NtCreateFile's `disposition` and `options`). Empty when it fails,
// with the system's error code left for GetLastError.
Handle openIn(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
              ULONG options);

// A security descriptor granting the current user alone full access, protected from what the parent
// directory would pass on (support_windows.cc). `attributes()` is null when it cannot be built: the
// caller then creates nothing, rather than an object that would take the parent's permissions.
class OwnerOnly {
 public:
  OwnerOnly();
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// True when only the user (with the system and the administrators, who can change anything anyway)
// could have written what `h` names: its owner is the user, and no one else may write to it or change
// its permissions. Files of a file system without permissions pass.
bool onlyOwnerWrites(HANDLE h);

// The event that is set while the run is cancelled (context_windows.cc), for waits on system objects.
HANDLE cancelEvent();

}  // namespace kelto::platform::windows
