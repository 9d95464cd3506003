/*
 * Reports whether standard output or error is a terminal; a closed descriptor is not.
 */
#include <unistd.h>

#include "platform/console.h"

namespace kelto::platform {

bool StdOutput::terminal() const {
  return ::isatty(stream_ == Stream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace kelto::platform
