#include "platform/console.h"
#include "platform/windows_support.h"

namespace kelto::platform {

// A console is the one place where a line may be redrawn; a file, pipe or the NUL device is not.
bool StdOutput::terminal() const {
  const HANDLE h = ::GetStdHandle(stream_ == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace kelto::platform
