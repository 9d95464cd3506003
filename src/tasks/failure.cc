/*
 * Holds the fixed table behind the client's errors and reads it in both directions. failure() goes
 * from a Code to the finished Error, and serverCode() goes from the text in an answer back to a
 * Code. Both use row(), so the text of a code is written in one place. The reverse direction is
 * narrower, as it searches only the codes listed in kServerCodes.
 */
#include "tasks/failure.h"

#include <array>

namespace kelto::tasks {

namespace {

// These messages are shared by several rows whose codes call for the same action from the user.
// Changing one changes the text of every code that uses it; kPriceUnverified, for example, serves
// three.
constexpr std::string_view kRelogin = "请重新运行 kelto auth login";
constexpr std::string_view kPriceUnverified = "所选账户价格或汇率尚未核验，不能提交";
// Covers absence and lack of access in one sentence, so the user isn't told which of the two
// applies.
constexpr std::string_view kNotFound = "任务或报价不存在，或当前账号不可访问";
constexpr std::string_view kVoiceNotReady = "个人音色、原训练交付或费用尚未就绪，当前没有接受新的合成任务";
constexpr std::string_view kVoiceBusy =
    "原音色仍在使用或其结果待确认，请查询原任务，不要换音色代次或幂等键重新合成";

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  switch (code) {
    case Code::AuthRequired:
      return {"AUTH_REQUIRED", kRelogin, false};
    case Code::AuthExpired:
      return {"AUTH_EXPIRED", kRelogin, false};
    case Code::AuthAccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "操作期间账号发生变化，请用原账号查询", false};
    case Code::InputInvalid:
      return {"INPUT_INVALID", "任务参数无效", false};
    case Code::ModelPaused:
      return {"MODEL_PAUSED", "模型已暂停，当前没有接受新的任务", false};
    case Code::ModelNotFound:
      return {"MODEL_NOT_FOUND", "所选模型不在支持范围内", false};
    case Code::ModelNotReady:
      return {"MODEL_NOT_READY", "所选模型尚未发布已核验账户及价格", false};
    case Code::ModelInputInvalid:
      return {"MODEL_INPUT_INVALID", "模型不支持当前参数或组合，请按模型目录调整参数", false};
    case Code::PriceExpired:
      return {"PRICE_EXPIRED", kPriceUnverified, false};
    case Code::PriceUnverified:
      return {"PRICE_UNVERIFIED", kPriceUnverified, false};
    case Code::ExchangeUnverified:
      return {"EXCHANGE_UNVERIFIED", kPriceUnverified, false};
    case Code::BillingNotReady:
      return {"BILLING_NOT_READY", "Corvane 媒体计费入口与授权尚未配置，未创建收费任务", false};
    case Code::BudgetExceeded:
      return {"BUDGET_EXCEEDED", "授权积分低于所需预算，请明确提高预算后重新报价", false};
    case Code::InsufficientPoints:
      return {"INSUFFICIENT_POINTS", "可用积分不足以覆盖当前任务预算，请充值或等待其他任务完成后重试", false};
    case Code::QuoteNotFound:
      return {"QUOTE_NOT_FOUND", kNotFound, false};
    case Code::TaskNotFound:
      return {"TASK_NOT_FOUND", kNotFound, false};
    case Code::QuoteClaimed:
      return {"QUOTE_CLAIMED", "报价已经被使用，请用原幂等键查回原任务", false};
    case Code::QuoteExpired:
      return {"QUOTE_EXPIRED", "报价已过期，请重新报价", false};
    case Code::QuoteInvalid:
      return {"QUOTE_INVALID", "报价与当前模型规则不一致，任务未被接受，请重新核对报价", false};
    case Code::IdempotencyConflict:
      return {"IDEMPOTENCY_CONFLICT", "原幂等键对应不同请求，请核对原提交", false};
    case Code::AssetVersionMismatch:
      return {"ASSET_VERSION_MISMATCH", "输入素材版本不再可用，请核对原素材", false};
    case Code::AssetMetadataNotReady:
      return {"ASSET_METADATA_NOT_READY", "输入素材的版本及媒体信息尚未核验", false};
    case Code::VoiceNotFound:
      return {"VOICE_NOT_FOUND", "个人音色不存在，或当前账号不可访问", false};
    case Code::VoiceNotReady:
      return {"VOICE_NOT_READY", kVoiceNotReady, false};
    case Code::VoiceTrainingNotReady:
      return {"VOICE_TRAINING_NOT_READY", kVoiceNotReady, false};
    case Code::VoiceGenerationMismatch:
      return {"VOICE_GENERATION_MISMATCH", "个人音色代次已变化，请核对原报价及原音色记录", false};
    case Code::VoiceInUse:
      return {"VOICE_IN_USE", kVoiceBusy, false};
    case Code::VoiceTrainingUnknown:
      return {"VOICE_TRAINING_UNKNOWN", kVoiceBusy, false};
    case Code::VoiceActivationReviewRequired:
      return {"VOICE_ACTIVATION_REVIEW_REQUIRED", kVoiceBusy, false};
    // The one row with a true retry flag.
    case Code::ServiceUnavailable:
      return {"SERVICE_UNAVAILABLE", "任务服务暂不可用，请稍后查询原任务", true};
    case Code::UpstreamInvalid:
      return {"UPSTREAM_INVALID", "任务响应不符合当前协议", false};
    // The flag is false although the message asks for a repeat: that repeat is a step for the
    // user, who must keep the same quote and key.
    case Code::SubmissionUnconfirmed:
      return {"SUBMISSION_UNCONFIRMED", "任务接收结果未确认，请沿用原报价和原幂等键重试，勿换键创建", false};
    case Code::WaitInterrupted:
      return {"WAIT_INTERRUPTED", "等待已结束，后台任务继续；可用 tasks get 查询", false};
  }
  return {};  // not reached: every code has its row
}

// Only these codes are taken from an answer's error member; the others the client raises itself.
constexpr std::array kServerCodes = {
    Code::AuthRequired,
    Code::AuthExpired,
    Code::AuthAccountMismatch,
    Code::InputInvalid,
    Code::ModelPaused,
    Code::ModelNotFound,
    Code::ModelNotReady,
    Code::ModelInputInvalid,
    Code::PriceExpired,
    Code::PriceUnverified,
    Code::ExchangeUnverified,
    Code::BillingNotReady,
    Code::BudgetExceeded,
    Code::InsufficientPoints,
    Code::QuoteNotFound,
    Code::TaskNotFound,
    Code::QuoteClaimed,
    Code::QuoteExpired,
    Code::QuoteInvalid,
    Code::IdempotencyConflict,
    Code::AssetVersionMismatch,
    Code::AssetMetadataNotReady,
    Code::VoiceNotFound,
    Code::VoiceNotReady,
    Code::VoiceTrainingNotReady,
    Code::VoiceGenerationMismatch,
    Code::VoiceInUse,
    Code::VoiceTrainingUnknown,
    Code::VoiceActivationReviewRequired,
};

}  // namespace

// For example, Code::TaskNotFound gives "TASK_NOT_FOUND" with kNotFound and a false retry flag.
Error failure(Code code) {
  return rowError(code, row(code));
}

// "QUOTE_EXPIRED" gives Code::QuoteExpired. "SERVICE_UNAVAILABLE" gives nullopt although it has a
// row, because it isn't in kServerCodes; an unknown text such as "CAPACITY_EXCEEDED" gives nullopt
// too.
std::optional<Code> serverCode(std::string_view code) {
  return codeShown<Code>(code, kServerCodes, row);
}

}  // namespace kelto::tasks
