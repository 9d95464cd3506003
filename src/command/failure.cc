#include "command/failure.h"

#include <utility>

namespace kelto::command {

namespace {

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::UsageError:
      return {"USAGE_ERROR", "命令或参数无效，请使用 --help 查看用法", false};
    case Code::InputInvalid:
      return {"INPUT_INVALID", "", false};
    case Code::ConfigMissing:
      return {"CONFIG_MISSING", "", false};
    case Code::ConfigInvalid:
      return {"CONFIG_INVALID", "服务地址无效", false};
    case Code::InternalError:
      return {"INTERNAL_ERROR", "命令执行失败", false};
  }
  return {};  // not reached: every code has its row
}

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

Error failure(Code code, std::string message) {
  Error e = rowError(code, row(code));
  e.message = std::move(message);
  return e;
}

}  // namespace kelto::command
