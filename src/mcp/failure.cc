/*
 * Maps each refusal code to a fixed row of text code and Chinese message, then passes the code and
 * its row to rowError, which makes the Error callers receive.
 */
#include "mcp/failure.h"

namespace kelto::mcp {

namespace {

ErrorRow row(Code code) {
  switch (code) {
    case Code::SpendingNotAllowed:
      return {"SPENDING_NOT_ALLOWED",
              "本服务器未允许花费积分：请在宿主的服务器配置中为 kelto-mcp 加上 --max-points-per-task N 和 "
              "--max-points-total N"};
    case Code::QuoteUnknown:
      return {"QUOTE_UNKNOWN", "报价不是本服务器生成的：请先用报价工具取得报价，再传入其报价 ID"};
    case Code::QuoteExpired:
      return {"QUOTE_EXPIRED", "报价已过期，请重新报价"};
    case Code::OverTaskCap:
      return {"SPENDING_CAP_EXCEEDED", "报价金额超过单个任务的积分上限（--max-points-per-task）"};
    // Shares its text code with the per-task cap, so just the message and the enum value tell the
    // two apart.
    case Code::OverTotalCap:
      return {"SPENDING_CAP_EXCEEDED", "提交后将超过本次运行的积分总上限（--max-points-total）"};
    case Code::PriceDeclined:
      return {"PRICE_DECLINED", "用户未接受报价，未提交任何内容"};
    case Code::RequestStateInvalid:
      return {"REQUEST_STATE_INVALID", "确认状态不是本服务器生成的或已被改动，未提交任何内容"};
    case Code::OutsideRoots:
      return {"PATH_OUTSIDE_ROOTS", "路径不在允许的目录（--root）之内"};
    case Code::KeltoUnavailable:
      return {"KELTO_UNAVAILABLE", "找不到或无法启动 kelto", true};
    case Code::KeltoAnswerInvalid:
      return {"KELTO_ANSWER_INVALID", "kelto 未给出结果", true};
    case Code::ArgumentsInvalid:
      // Uses the shared constant rather than a literal, so a comparison with kMalformed keeps
      // matching.
      return {kMalformed, "工具参数不合法"};
  }
  return {"INTERNAL_ERROR", "命令执行失败"};
}

}  // namespace

Error failure(Code code) {
  return rowError(code, row(code));
}

}  // namespace kelto::mcp
