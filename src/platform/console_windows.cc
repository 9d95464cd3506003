// Standard streams on Windows. A console takes text as UTF-16 (WriteConsoleW), so the program's UTF-8
// shows as written whatever the console's code page; a file or pipe gets the UTF-8 bytes unchanged.
#include <climits>

#include "platform/console.h"
#include "platform/windows_support.h"

namespace kelto::platform {

namespace {

bool writeConsole(HANDLE h, std::string_view text) {
  // Invalid UTF-8 cannot be shown as it is; the console shows U+FFFD in its place.
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, wide.data(), n);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    // Consoles refuse very large writes; a few thousand characters at a time always pass.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return false;
    rest.remove_prefix(written);
  }
  return true;
}

bool writeBytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr)) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool StdOutput::write(std::string_view text) {
  const HANDLE h = ::GetStdHandle(stream_ == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) ? writeConsole(h, text) : writeBytes(h, text);
}

// Inherited handles are not looked for: a Windows kelto writes no progress feed.
std::unique_ptr<Output> inheritedOutput(std::string_view /*number*/) {
  return nullptr;
}

}  // namespace kelto::platform
