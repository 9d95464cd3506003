/*
 * Turns an asset error code into the record shown to the user, and a server's code text back into
 * the enum. Both directions read the same table, row(), so a code's name, message and retry flag
 * are kept in one place. A server's text is looked up among kServerCodes alone, and the code found
 * can then go to failure() for the client's own message.
 */
#include "assets/failure.h"

#include <array>

namespace kelto::assets {

namespace {

constexpr std::string_view kRelogin = "请重新运行 kelto auth login";
// Shared by the service, database, file-service and capacity codes, whose rows all carry a true
// retry flag.
constexpr std::string_view kUnavailable = "素材服务暂不可用，请恢复原操作";
// Shared by the pending and the uncertain deletion. Both are retryable: the text tells the user to
// repeat the command with the same asset id, which opens no second deletion.
constexpr std::string_view kDeletionUnconfirmed =
    "删除尚未确认，请使用同一素材编号重试 assets delete；不会创建另一个删除操作";

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::AssetInUse:
      return {"ASSET_IN_USE", "素材仍被活动任务或待交付结果引用，暂不能删除", false};
    case Code::AuthExpired:
      return {"AUTH_EXPIRED", kRelogin, false};
    case Code::AuthRequired:
      return {"AUTH_REQUIRED", kRelogin, false};
    case Code::InputInvalid:
      return {"INPUT_INVALID", "素材参数无效", false};
    case Code::AssetConflict:
      return {"ASSET_CONFLICT", "素材登记与原记录冲突", false};
    case Code::QivAuthDenied:
      return {"QIV_AUTH_DENIED", "当前用户未获文件权限", false};
    case Code::QivUnavailable:
      return {"QIV_UNAVAILABLE", kUnavailable, true};
    case Code::AssetNotFound:
      return {"ASSET_NOT_FOUND", "素材不存在或当前用户不可访问", false};
    case Code::DownloadExists:
      return {"DOWNLOAD_EXISTS", "目标文件已存在；使用 --overwrite 才能替换", false};
    case Code::DownloadInvalid:
      return {"DOWNLOAD_INVALID", "下载内容或票据与素材不一致，未交付文件", false};
    case Code::DownloadTimeout:
      return {"DOWNLOAD_TIMEOUT", "下载超过 30 分钟时限，未交付文件", true};
    case Code::DownloadCancelled:
      return {"DOWNLOAD_CANCELLED", "下载已中断，未交付文件", true};
    case Code::UpstreamInvalid:
      return {"UPSTREAM_INVALID", "素材响应不符合当前协议", false};
    case Code::CapacityExceeded:
      return {"CAPACITY_EXCEEDED", kUnavailable, true};
    case Code::ServiceUnavailable:
      return {"SERVICE_UNAVAILABLE", kUnavailable, true};
    case Code::DatabaseUnavailable:
      return {"DATABASE_UNAVAILABLE", kUnavailable, true};
    case Code::AuthAccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "素材操作期间账号发生变化，请以原账号恢复", false};
    case Code::DownloadWriteFailed:
      return {"DOWNLOAD_WRITE_FAILED", "无法完整保存下载文件，未交付成功", false};
    case Code::AssetDeletionPending:
      return {"ASSET_DELETION_PENDING", kDeletionUnconfirmed, true};
    case Code::AssetVersionMismatch:
      return {"ASSET_VERSION_MISMATCH", "文件当前版本与素材记录不一致", false};
    case Code::AssetDeletionUncertain:
      return {"ASSET_DELETION_UNCERTAIN", kDeletionUnconfirmed, true};
    // Unlike the two unconfirmed deletions, this one is not retryable: the replay period is over
    // and, as the message says, no further delete request goes out.
    case Code::AssetDeletionReviewRequired:
      return {"ASSET_DELETION_REVIEW_REQUIRED", "原删除已超过安全重放期限，保留待核对，不再发送删除请求",
              false};
  }
  return {};  // not reached: every code has its row
}

// Only these codes are taken from an answer's error member; the others the client raises itself.
constexpr std::array kServerCodes = {
    Code::AssetInUse,
    Code::AuthExpired,
    Code::AuthRequired,
    Code::InputInvalid,
    Code::AssetConflict,
    Code::AssetNotFound,
    Code::QivAuthDenied,
    Code::QivUnavailable,
    Code::CapacityExceeded,
    Code::DatabaseUnavailable,
    Code::AssetDeletionPending,
    Code::AssetVersionMismatch,
    Code::AssetDeletionUncertain,
    Code::AssetDeletionReviewRequired,
};

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

// A name with a row can still give nullopt: UPSTREAM_INVALID is in the table but not in
// kServerCodes, so an answer carrying it is not passed on.
std::optional<Code> serverCode(std::string_view code) {
  return codeShown<Code>(code, kServerCodes, row);
}

}  // namespace kelto::assets
