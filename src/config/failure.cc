#include "config/failure.h"

#include <utility>

namespace kelto::config {

namespace {

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::ConfigInvalid:
      return {"CONFIG_INVALID", "", false};
    case Code::ConfigMissing:
      return {"CONFIG_MISSING", "", false};
  }
  return {};  // not reached: every code has its row
}

}  // namespace

Error failure(Code code, std::string message) {
  Error e = rowError(code, row(code));
  e.message = std::move(message);
  return e;
}

}  // namespace kelto::config
