/*
 * Turns a failure code of either enum into an error record. Each enum has its own overload of
 * `row`, a switch from the code to constant text, and the type of the argument picks the overload.
 * Both public functions then hand the code and its row to `rowError`, which builds the result.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "qiv/failure.h"

#include <string_view>

namespace kelto::qiv {

namespace {

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  // A row holds the identifier, the message for the user and the retry flag, in that order.
  switch (code) {
    case Code::Conflict:
      return {"QIV_CONFLICT", "上传或幂等请求发生冲突，请恢复原操作", false};
    case Code::NotFound:
      return {"QIV_NOT_FOUND", "文件或上传不存在，或当前用户不可访问", false};
    case Code::AuthDenied:
      return {"QIV_AUTH_DENIED", "Corvane 未允许当前用户使用文件服务", false};
    case Code::Unavailable:
      return {"QIV_UNAVAILABLE", "文件服务暂不可用", true};
    case Code::AuthExpired:
      return {"QIV_AUTH_EXPIRED", "文件授权已失效，请重新获取", true};
    case Code::Precondition:
      return {"QIV_PRECONDITION", "文件版本或校验条件已变化，未覆盖原文件", false};
    case Code::RateLimited:
      return {"QIV_RATE_LIMITED", "文件服务暂时限流，请稍后恢复原操作", true};
    case Code::SourceInvalid:
      return {"QIV_SOURCE_INVALID", "文件服务来源与可信配置不符，已停止发送凭证", false};
    case Code::TargetExpired:
      return {"QIV_TARGET_EXPIRED", "文件传输授权未获接受，请重新取票", true};
    case Code::NotConfigured:
      return {"QIV_NOT_CONFIGURED", "文件服务可信来源尚未配置", false};
    case Code::QuotaExceeded:
      return {"QIV_QUOTA_EXCEEDED", "文件超过额度或文件策略限制", false};
    case Code::RequestRejected:
      return {"QIV_REQUEST_REJECTED",
              "文件服务拒绝了请求，请检查文件类型、大小和上传参数；请勿反复重试同一无效请求", false};
    case Code::AccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "文件操作期间账号发生变化，已停止使用原授权", false};
    case Code::TransferHeadersInvalid:
      return {"QIV_TRANSFER_HEADERS_INVALID", "字节传输不能携带控制凭证或非法请求头", false};
    case Code::InvalidResponse:
      return {"QIV_INVALID_RESPONSE", "文件授权响应无效", false};
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it then reads as
  // InvalidResponse and is not retryable.
  return {"QIV_INVALID_RESPONSE", "文件授权响应无效", false};
}

constexpr ErrorRow row(UploadCode code) {
  switch (code) {
    case UploadCode::Failed:
      return {"UPLOAD_FAILED", "QIV 文件验证失败，尚未交付素材", false};
    case UploadCode::Locked:
      return {"UPLOAD_LOCKED", "另一进程正在恢复此上传", true};
    case UploadCode::Pending:
      return {"UPLOAD_PENDING", "QIV 验证仍未完成，请用原恢复编号继续", true};
    // Retryable because the resume record is kept; NotWritable below is final and needs a new
    // upload.
    case UploadCode::Cancelled:
      return {"UPLOAD_CANCELLED", "上传已中断，恢复记录已保留", true};
    case UploadCode::NotWritable:
      return {"UPLOAD_NOT_WRITABLE", "原上传已经终止或过期，请核对后重新上传", false};
    case UploadCode::SourceChanged:
      return {"UPLOAD_SOURCE_CHANGED", "源文件已经变化，不能混入原上传", false};
    case UploadCode::SourceInvalid:
      return {"UPLOAD_SOURCE_INVALID", "上传源必须是非空普通文件，名称和对象路径必须合法", false};
    case UploadCode::AccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "恢复记录与当前应用或用户不一致", false};
    case UploadCode::RecordInvalid:
      return {"UPLOAD_RECORD_INVALID", "恢复记录不存在或不完整", false};
    case UploadCode::RecordUnavailable:
      return {"UPLOAD_RECORD_UNAVAILABLE", "无法安全保存上传恢复记录", false};
  }
  // A value outside the enumerators shares RecordInvalid's identifier but has its own message, so
  // the identifier alone does not tell the two apart.
  return {"UPLOAD_RECORD_INVALID", "上传状态无法确认", false};
}

}  // namespace

Error errCode(Code code) {
  return rowError(code, row(code));
}

Error uploadError(UploadCode code) {
  return rowError(code, row(code));
}

}  // namespace kelto::qiv
