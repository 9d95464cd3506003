#include "catalogue/failure.h"

#include <array>
#include <utility>

namespace kelto::catalogue {

namespace {

constexpr std::string_view kNotFound = "请求的资源不存在";

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::UsageError:
      return {"USAGE_ERROR", "命令或参数无效，请使用 --help 查看用法", false};
    case Code::ConfigInvalid:
      return {"CONFIG_INVALID", "服务地址无效", false};
    case Code::ServiceUnavailable:
      return {"SERVICE_UNAVAILABLE", "", true};
    case Code::UpstreamInvalid:
      return {"UPSTREAM_INVALID", "", true};
    case Code::NotFound:
      return {"NOT_FOUND", kNotFound, false};
    case Code::ModelNotFound:
      return {"MODEL_NOT_FOUND", kNotFound, false};
    case Code::CapacityExceeded:
      return {"CAPACITY_EXCEEDED", "服务容量已满，请稍后重试", false};
    case Code::ProtocolIncompatible:
      return {"PROTOCOL_INCOMPATIBLE", "请升级 CLI", false};
  }
  return {};  // not reached: every code has its row
}

// Only these codes are taken from an answer's error member; the others the client raises itself.
constexpr std::array kServerCodes = {
    Code::NotFound,
    Code::ModelNotFound,
    Code::CapacityExceeded,
    Code::ProtocolIncompatible,
};

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

Error failure(Code code, std::string message) {
  Error e = rowError(code, row(code));
  e.message = std::move(message);
  return e;
}

std::optional<Code> serverCode(std::string_view code) {
  return codeShown<Code>(code, kServerCodes, row);
}

}  // namespace kelto::catalogue
