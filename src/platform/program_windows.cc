/*
 * Locates the program's directory, a companion beside it or in the install directory, and the real
 * target of a path. Paths are UTF-8 to callers and UTF-16 to the system, so the results pass
 * through windows::narrow.
 */
#include <windows.h>

#include "platform/program.h"
#include "platform/windows_support.h"

namespace kelto::platform {

std::string programDir() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A path too long for the buffer is cut and reported with n equal to its size, so that counts as
  // unknown too.
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return std::string(parentDir(windows::narrow(path)));
}

std::expected<std::string, FileFailure> companionProgram(std::string_view name,
                                                         const std::string& installDir) {
  for (const std::string& dir : {programDir(), installDir}) {
    if (dir.empty()) continue;
    const std::string path = joinPath(dir, std::string(name) + ".exe");
    auto st = fileStatus(path, FinalLink::NoFollow);
    if (st && st->type == FileType::Regular) return path;
    if (st) return std::unexpected(FileFailure::Refused);
    if (st.error() != FileFailure::NotFound) return std::unexpected(st.error());
  }
  return std::unexpected(FileFailure::NotFound);
}

std::expected<std::string, FileFailure> resolvedPath(const std::string& path) {
  auto w = windows::wide(path);
  if (!w) return std::unexpected(FileFailure::Other);
  // Access 0 is enough to ask for the name, and the backup flag lets directories open as well.
  // Links are followed because no reparse-point flag is given.
  windows::Handle h(::CreateFileW(w->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(windows::failureOf(::GetLastError()));
  std::wstring out(32768, L'\0');
  const DWORD n =
      ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= out.size()) return std::unexpected(FileFailure::Other);
  out.resize(n);
  // The final path comes as "\\?\C:\..."; the plain form is what every other path here looks like.
  if (out.starts_with(L"\\\\?\\UNC\\")) {
    // Eight characters go and two come back: "\\?\UNC\srv\share" becomes "\\srv\share". This
    // prefix is tested first because the shorter one matches it too.
    out = L"\\\\" + out.substr(8);
  } else if (out.starts_with(L"\\\\?\\")) {
    out = out.substr(4);
  }
  return windows::narrow(out);
}

}  // namespace kelto::platform
