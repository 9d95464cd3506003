#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace kelto::platform {

bool disableCoreDumps() {
  bool ok = true;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) ok = false;
#if defined(__linux__)
  // Not dumpable also covers a core handed to a program (core_pattern "|..."), which ignores the limit.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ok = false;
#endif
  return ok;
}

std::string_view osName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string environmentVariable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace kelto::platform
