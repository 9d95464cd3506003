// Shared libraries loaded on first use, so that a command that never needs one never pays for it.
#pragma once

#include <dlfcn.h>

namespace kelto::platform {

// Points `target` at the library's function `name`; false when the library has none.
template <class F>
bool bindSymbol(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(::dlsym(library, name));
  return target != nullptr;
}

}  // namespace kelto::platform
