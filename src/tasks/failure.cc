#include "tasks/failure.h"

#include <array>

namespace kelto::tasks {

namespace {

struct Row {
  std::string_view code;
  std::string_view message;
  bool retryable;
  bool server;  // taken from an answer's error member
};

constexpr std::string_view kRelogin = "请重新运行 kelto auth login";
constexpr std::string_view kPriceUnverified = "所选账户价格或汇率尚未核验，不能提交";
constexpr std::string_view kNotFound = "任务或报价不存在，或当前账号不可访问";
constexpr std::string_view kVoiceNotReady = "个人音色、原训练交付或费用尚未就绪，当前没有接受新的合成任务";
constexpr std::string_view kVoiceBusy =
    "原音色仍在使用或其结果待确认，请查询原任务，不要换音色代次或幂等键重新合成";

constexpr std::array<Row, 33> kTable = {{
    {"AUTH_REQUIRED", kRelogin, false, true},
    {"AUTH_EXPIRED", kRelogin, false, true},
    {"AUTH_ACCOUNT_MISMATCH", "操作期间账号发生变化，请用原账号查询", false, true},
    {"INPUT_INVALID", "任务参数无效", false, true},
    {"MODEL_PAUSED", "模型已暂停，当前没有接受新的任务", false, true},
    {"MODEL_NOT_FOUND", "所选模型不在支持范围内", false, true},
    {"MODEL_NOT_READY", "所选模型尚未发布已核验账户及价格", false, true},
    {"MODEL_INPUT_INVALID", "模型不支持当前参数或组合，请按模型目录调整参数", false, true},
    {"PRICE_EXPIRED", kPriceUnverified, false, true},
    {"PRICE_UNVERIFIED", kPriceUnverified, false, true},
    {"EXCHANGE_UNVERIFIED", kPriceUnverified, false, true},
    {"BILLING_NOT_READY", "Corvane 媒体计费入口与授权尚未配置，未创建收费任务", false, true},
    {"BUDGET_EXCEEDED", "授权积分低于所需预算，请明确提高预算后重新报价", false, true},
    {"INSUFFICIENT_POINTS", "可用积分不足以覆盖当前任务预算，请充值或等待其他任务完成后重试", false, true},
    {"QUOTE_NOT_FOUND", kNotFound, false, true},
    {"TASK_NOT_FOUND", kNotFound, false, true},
    {"QUOTE_CLAIMED", "报价已经被使用，请用原幂等键查回原任务", false, true},
    {"QUOTE_EXPIRED", "报价已过期，请重新报价", false, true},
    {"QUOTE_INVALID", "报价与当前模型规则不一致，任务未被接受，请重新核对报价", false, true},
    {"IDEMPOTENCY_CONFLICT", "原幂等键对应不同请求，请核对原提交", false, true},
    {"ASSET_VERSION_MISMATCH", "输入素材版本不再可用，请核对原素材", false, true},
    {"ASSET_METADATA_NOT_READY", "输入素材的版本及媒体信息尚未核验", false, true},
    {"VOICE_NOT_FOUND", "个人音色不存在，或当前账号不可访问", false, true},
    {"VOICE_NOT_READY", kVoiceNotReady, false, true},
    {"VOICE_TRAINING_NOT_READY", kVoiceNotReady, false, true},
    {"VOICE_GENERATION_MISMATCH", "个人音色代次已变化，请核对原报价及原音色记录", false, true},
    {"VOICE_IN_USE", kVoiceBusy, false, true},
    {"VOICE_TRAINING_UNKNOWN", kVoiceBusy, false, true},
    {"VOICE_ACTIVATION_REVIEW_REQUIRED", kVoiceBusy, false, true},
    {"SERVICE_UNAVAILABLE", "任务服务暂不可用，请稍后查询原任务", true, false},
    {"UPSTREAM_INVALID", "任务响应不符合当前协议", false, false},
    {"SUBMISSION_UNCONFIRMED", "任务接收结果未确认，请沿用原报价和原幂等键重试，勿换键创建", false, false},
    {"WAIT_INTERRUPTED", "等待已结束，后台任务继续；可用 tasks get 查询", false, false},
}};

const Row* find(std::string_view code) {
  for (const auto& row : kTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

Error failure(std::string_view code) {
  const Row* row = find(code);
  if (row == nullptr) return InternalError();
  return NewError(std::string(code), std::string(row->message), row->retryable);
}

bool serverCode(std::string_view code) {
  const Row* row = find(code);
  return row != nullptr && row->server;
}

}  // namespace kelto::tasks
