#include "platform/process.h"
#include "platform/windows_support.h"

namespace kelto::platform {

bool disableCoreDumps() {
  // No fault dialog that would hold the process (and its memory) open, and crash reports without the
  // heap, where tokens live while a command runs.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Looked up rather than linked: the declaring header does not build with this compiler.
  using SetFlags = HRESULT(WINAPI*)(DWORD);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto setFlags =
      kernel ? reinterpret_cast<SetFlags>(reinterpret_cast<void*>(::GetProcAddress(kernel, "WerSetFlags")))
             : nullptr;
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  return setFlags != nullptr && SUCCEEDED(setFlags(kNoHeap));
}

std::string_view osName() {
  return "windows";
}

std::string environmentVariable(std::string_view name) {
  const auto key = windows::wide(name);
  if (!key || key->empty()) return {};
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return windows::narrow(value);
    }
    value.resize(n);  // n is the size needed, its terminating NUL included
  }
}

}  // namespace kelto::platform
