/*
 * Turns a sign-in error code into the error record callers receive, by looking up its public name,
 * user message and retry flag in one switch and handing them to `rowError`. The names are what the
 * tests compare, so changing one changes what callers see.
 */
#include "auth/failure.h"

namespace kelto::auth {

namespace {

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::AuthDenied:
      return {"AUTH_DENIED", "用户拒绝了设备授权", false};
    case Code::AuthExpired:
      return {"AUTH_EXPIRED", "会话已失效，请重新登录", false};
    case Code::AuthPending:
      return {"AUTH_PENDING", "设备授权尚未确认，请运行 auth login 恢复", false};
    case Code::AuthRequired:
      return {"AUTH_REQUIRED", "请先运行 kelto auth login", false};
    // Reached in two ways: an interrupted wait keeps the pending record, so there is something to
    // resume, while a platform status of `canceled` clears it and the next login opens a new
    // authorization.
    case Code::AuthCancelled:
      return {"AUTH_CANCELLED", "登录已中断；再次运行 auth login 可恢复未结束的授权", false};
    case Code::InternalError:
      return {"INTERNAL_ERROR", "无法创建安全登录事务", false};
    // The session is already stored at this point; only the acknowledgement is left to repeat.
    case Code::AuthAckPending:
      return {"AUTH_ACK_PENDING", "会话已安全保存，领取确认尚未完成；请运行 auth login 恢复", true};
    case Code::AuthRateLimited:
      return {"AUTH_RATE_LIMITED", "Corvane 暂时限制请求，请稍后恢复登录", true};
    case Code::CredentialLocked:
      return {"CREDENTIAL_LOCKED", "其他 CLI 进程正在处理会话，请稍后重试", true};
    case Code::AuthNotConfigured:
      return {"AUTH_NOT_CONFIGURED", "Corvane 尚未启用当前应用的设备授权", false};
    case Code::ServiceUnavailable:
      return {"SERVICE_UNAVAILABLE", "认证服务暂不可用；可重试原操作", true};
    case Code::AuthAccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "会话返回的应用或用户与原身份不一致，已停止操作", false};
    case Code::CredentialStoreInvalid:
      return {"CREDENTIAL_STORE_INVALID", "系统凭证记录不完整；请退出清理后重新登录", false};
    // The local record is already gone when this is returned, so it does not mean the user is
    // still signed in.
    case Code::AuthRemoteRevokeUnknown:
      return {"AUTH_REMOTE_REVOKE_UNKNOWN",
              "本地会话已清理，但无法确认 Corvane 远端撤销；请在 Corvane 检查设备会话", true};
    case Code::CredentialStoreUnavailable:
      return {"CREDENTIAL_STORE_UNAVAILABLE", "系统凭证库不可用或已锁定；请启用或解锁当前用户的凭证服务",
              false};
    case Code::UpstreamInvalid:
      return {"UPSTREAM_INVALID", "登录协议响应无效", false};
  }
  return {};  // not reached: every code has its row
}

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

}  // namespace kelto::auth
