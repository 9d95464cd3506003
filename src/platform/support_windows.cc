// Pieces every Windows source of this layer uses: text conversion, error mapping, opening without
// following links, and owner-only permissions.
// windows.h first: the system's other headers build on its types.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <climits>
#include <memory>
#include <vector>

#include "platform/windows_support.h"

namespace kelto::platform::windows {

namespace {

struct LocalFree_ {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The SIDs the process acts as: its user and the owner it gives new objects (the administrators'
// group for an elevated administrator).
struct ProcessSids {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

std::optional<std::vector<unsigned char>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  ::GetTokenInformation(token, which, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, which, buf.data(), size, &size)) return std::nullopt;
  return buf;
}

std::vector<unsigned char> copySid(PSID sid) {
  const DWORD n = ::GetLengthSid(sid);
  std::vector<unsigned char> out(n);
  ::CopySid(n, out.data(), sid);
  return out;
}

std::optional<ProcessSids> processSids() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  auto user = tokenInfo(token.get(), TokenUser);
  auto owner = tokenInfo(token.get(), TokenOwner);
  if (!user || !owner) return std::nullopt;
  return ProcessSids{copySid(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid),
                     copySid(reinterpret_cast<TOKEN_OWNER*>(owner->data())->Owner)};
}

bool sameSid(PSID sid, const std::vector<unsigned char>& known) {
  return !known.empty() && ::EqualSid(sid, const_cast<unsigned char*>(known.data()));
}

bool wellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// Rights that let their holder change a file's contents, its name or who may do so.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

}  // namespace

std::optional<std::wstring> wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX || utf8.find('\0') != std::string_view::npos) return std::nullopt;
  const int len = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) != n) {
    return std::nullopt;
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

FileFailure failureOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return FileFailure::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FileFailure::Exists;
    default:
      return FileFailure::Other;
  }
}

Handle openNoFollow(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                    SECURITY_ATTRIBUTES* security) {
  const auto name = wide(path);
  if (!name || name->empty()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return Handle();
  }
  return Handle(::CreateFileW(name->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security, disposition,
                              flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

OwnerOnly::OwnerOnly() {
  const auto sids = processSids();
  if (!sids) return;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<unsigned char*>(sids->user.data()), &text)) return;
  const std::unique_ptr<void, LocalFree_> held(text);
  // Protected (P): nothing inherited from the parent; full access for the user, passed on to what a
  // directory will hold (OICI).
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(text) + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                              nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

bool onlyOwnerWrites(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &sd);
  // A file system that keeps no permissions (FAT, some network shares) has nothing to check.
  if (rc == ERROR_NOT_SUPPORTED) return true;
  if (rc != ERROR_SUCCESS) return false;
  const std::unique_ptr<void, LocalFree_> held(sd);
  const auto sids = processSids();
  if (!sids || owner == nullptr) return false;
  const auto trusted = [&](PSID sid) {
    return sameSid(sid, sids->user) || sameSid(sid, sids->owner) || wellKnown(sid, WinLocalSystemSid) ||
           wellKnown(sid, WinBuiltinAdministratorsSid) || wellKnown(sid, WinCreatorOwnerSid);
  };
  if (!sameSid(owner, sids->user) && !sameSid(owner, sids->owner)) return false;
  // No list at all grants everyone everything.
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // An entry only passed on to what a directory holds does not apply to the directory itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    if (!trusted(reinterpret_cast<PSID>(&allowed->SidStart))) return false;
  }
  return true;
}

}  // namespace kelto::platform::windows
