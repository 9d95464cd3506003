/*
 * Maps each failure code of the voice client to the code string, message and flag shown for it,
 * and decides which code strings from the service are accepted. `row` is the single table behind
 * both directions: `failure` goes from a code to its error, and `serverCode` goes back from a
 * string to a code, but only within `kServerCodes`. Everything is constant, so there is no state
 * and no order of calls to keep.
 */
#include "voices/failure.h"

#include <array>

namespace kelto::voices {

namespace {

// Shared by the missing and the expired sign-in, as the remedy is the same command.
constexpr std::string_view kRelogin = "请使用 auth login 登录";
// One text for two codes: the message does not say whether the sample is missing or denied, only
// the code string does.
constexpr std::string_view kSampleDenied = "当前账号不能读取该样本，准备未执行";
constexpr std::string_view kSampleUnverified = "本人样本的版本、音频或元数据无法核验";
// Covers a voice in use, a locked one and one whose training result is unknown; in each case
// retraining cannot be prepared.
constexpr std::string_view kVoiceBusy = "原音色仍在使用、已锁定或训练结果未知，不能准备重训";
// Also tells the user to keep the original task and key, since these codes can arrive for a
// request already submitted.
constexpr std::string_view kNotOpen = "音色账户、模型或费用政策当前不可用；已提交请求请保留原任务和原幂等键";
constexpr std::string_view kNoPoints = "当前预算或 Corvane 可用积分不足";
// Warns against replacing an unconfirmed submission with a new quote, which would be a different
// request from the one still in doubt.
constexpr std::string_view kQuoteRefused =
    "原训练报价不可接受，请核对账号、报价及原任务；不要以新报价替代结果未确认的提交";
constexpr std::string_view kLater = "音色查询暂不可用，请稍后重试";

// Every code's row. No default: the compiler reports a code left without one.
constexpr ErrorRow row(Code code) {
  // Callers see the string, so changing one here changes both what is shown and what `serverCode`
  // recognises.
  switch (code) {
    case Code::AuthRequired:
      return {"AUTH_REQUIRED", kRelogin, false};
    case Code::AuthExpired:
      return {"AUTH_EXPIRED", kRelogin, false};
    case Code::AuthAccountMismatch:
      return {"AUTH_ACCOUNT_MISMATCH", "当前账号已变化，请使用原账号恢复请求", false};
    case Code::InputInvalid:
      return {"INPUT_INVALID", "音色编号、样本版本或准备选项无效", false};
    case Code::MethodNotAllowed:
      return {"METHOD_NOT_ALLOWED", "音色查询接口不支持该操作", false};
    case Code::VoiceNotFound:
      return {"VOICE_NOT_FOUND", "该音色不存在或不属于当前账号", false};
    case Code::AssetNotFound:
      return {"ASSET_NOT_FOUND", kSampleDenied, false};
    case Code::QivAuthDenied:
      return {"QIV_AUTH_DENIED", kSampleDenied, false};
    case Code::AssetVersionMismatch:
      return {"ASSET_VERSION_MISMATCH", kSampleUnverified, false};
    case Code::AssetMetadataNotReady:
      return {"ASSET_METADATA_NOT_READY", kSampleUnverified, false};
    case Code::VoiceSampleInvalid:
      return {"VOICE_SAMPLE_INVALID", kSampleUnverified, false};
    case Code::VoiceInUse:
      return {"VOICE_IN_USE", kVoiceBusy, false};
    case Code::VoiceLocked:
      return {"VOICE_LOCKED", kVoiceBusy, false};
    case Code::VoiceTrainingUnknown:
      return {"VOICE_TRAINING_UNKNOWN", kVoiceBusy, false};
    case Code::VoiceGenerationMismatch:
      return {"VOICE_GENERATION_MISMATCH", "原训练代次已变化，请先查询音色", false};
    case Code::ModelNotFound:
      return {"MODEL_NOT_FOUND", kNotOpen, false};
    case Code::ModelNotReady:
      return {"MODEL_NOT_READY", kNotOpen, false};
    case Code::ModelPaused:
      return {"MODEL_PAUSED", kNotOpen, false};
    case Code::PriceExpired:
      return {"PRICE_EXPIRED", kNotOpen, false};
    case Code::PriceUnverified:
      return {"PRICE_UNVERIFIED", kNotOpen, false};
    case Code::BillingNotReady:
      return {"BILLING_NOT_READY", kNotOpen, false};
    case Code::ExchangeUnverified:
      return {"EXCHANGE_UNVERIFIED", kNotOpen, false};
    case Code::BudgetExceeded:
      return {"BUDGET_EXCEEDED", kNoPoints, false};
    case Code::InsufficientPoints:
      return {"INSUFFICIENT_POINTS", kNoPoints, false};
    case Code::QuoteNotFound:
      return {"QUOTE_NOT_FOUND", kQuoteRefused, false};
    case Code::QuoteClaimed:
      return {"QUOTE_CLAIMED", kQuoteRefused, false};
    case Code::QuoteExpired:
      return {"QUOTE_EXPIRED", kQuoteRefused, false};
    case Code::QuoteInvalid:
      return {"QUOTE_INVALID", kQuoteRefused, false};
    // The same key with a different body or quote is a conflict; the user has to go back to the
    // original ones.
    case Code::IdempotencyConflict:
      return {"IDEMPOTENCY_CONFLICT", "原幂等键对应不同请求，请核对原正文和原报价", false};
    // The rows from here on set the flag to true; the rows above leave it false.
    case Code::CapacityExceeded:
      return {"CAPACITY_EXCEEDED", "当前容量已满，请保留原报价和原幂等键稍后恢复", true};
    case Code::VoiceNotReady:
      return {"VOICE_NOT_READY", kLater, true};
    case Code::DatabaseUnavailable:
      return {"DATABASE_UNAVAILABLE", kLater, true};
    case Code::ServiceUnavailable:
      return {"SERVICE_UNAVAILABLE", kLater, true};
    case Code::UpstreamInvalid:
      return {"UPSTREAM_INVALID", "音色响应不符合当前协议", true};
    // Raised by the client when a POST may or may not have taken effect. Repeating the same body
    // and key is the way to recover, and preparing a new generation is not.
    case Code::SubmissionUnconfirmed:
      return {"SUBMISSION_UNCONFIRMED",
              "提交结果未确认，请沿用原正文（训练使用原报价）和原幂等键恢复；不要准备新代次", true};
    // Shows the same string as ServiceUnavailable but keeps its own code and message, which state
    // that no training task was submitted. `TrainingQuote` puts it in place of
    // SubmissionUnconfirmed.
    case Code::QuoteUnconfirmed:
      return {"SERVICE_UNAVAILABLE", "训练报价结果未确认；此命令没有提交训练任务，可重新查询报价", true};
  }
  return {};  // not reached: every code has its row
}

// Only these codes are taken from an answer's error member; the others the client raises itself.
constexpr std::array kServerCodes = {
    Code::AuthRequired,          Code::AuthExpired,          Code::AuthAccountMismatch,
    Code::InputInvalid,          Code::MethodNotAllowed,     Code::VoiceNotFound,
    Code::AssetNotFound,         Code::QivAuthDenied,        Code::AssetVersionMismatch,
    Code::AssetMetadataNotReady, Code::VoiceSampleInvalid,   Code::VoiceInUse,
    Code::VoiceLocked,           Code::VoiceTrainingUnknown, Code::VoiceGenerationMismatch,
    Code::ModelNotFound,         Code::ModelNotReady,        Code::ModelPaused,
    Code::PriceExpired,          Code::PriceUnverified,      Code::BillingNotReady,
    Code::ExchangeUnverified,    Code::BudgetExceeded,       Code::InsufficientPoints,
    Code::QuoteNotFound,         Code::QuoteClaimed,         Code::QuoteExpired,
    Code::QuoteInvalid,          Code::IdempotencyConflict,  Code::CapacityExceeded,
    Code::VoiceNotReady,         Code::DatabaseUnavailable,
};

}  // namespace

// Passes the code along with its row, because the shown string alone cannot tell QuoteUnconfirmed
// from ServiceUnavailable.
Error failure(Code code) {
  return rowError(code, row(code));
}

// "VOICE_LOCKED" gives `Code::VoiceLocked`, while "SUBMISSION_UNCONFIRMED" and
// "SERVICE_UNAVAILABLE" give nullopt: their codes are not in `kServerCodes`, although they have
// rows. A new service code therefore needs both a row and an entry in that list.
std::optional<Code> serverCode(std::string_view code) {
  return codeShown<Code>(code, kServerCodes, row);
}

}  // namespace kelto::voices
