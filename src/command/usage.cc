/*
 * Builds the full help text and keeps it for the life of the process. The text is a fixed head,
 * then the help lines that each command group carries in its own table entry, then a fixed tail of
 * global options and examples. A new group or a changed group line therefore shows up here without
 * an edit, while the tail has to be kept in step by hand. Callers get a view of one shared string,
 * built by the first call.
 */
#include "command/group.h"
#include "command/run.h"

namespace kelto::command {

namespace {

// The help text around the groups' own lines (each group's `help`, in the order of the table).
constexpr std::string_view kHead =
    "kelto — 为外部 Agent 提供媒体基础能力\n"
    "\n"
    "用法：kelto <命令> [参数] [--json]\n"
    "\n";
// Adjacent literals join into one string, so an entry without a closing \n runs on into the next
// one: the two literals of the personal voice quote example print as a single line.
constexpr std::string_view kTail =
    "\n"
    "  --help, -h                    帮助（无需登录）\n"
    "  --version                     版本（无需登录）\n"
    "  --json                        stdout 单个 JSON 结果，stderr 进度\n"
    "  --config <path>               公开 JSON 配置文件\n"
    "  --api-url <url>               覆盖 KELTO_API_URL\n"
    "  --corvane-url <url>           覆盖 KELTO_CORVANE_URL\n"
    "  --app-id <id>                 覆盖 KELTO_APP_ID\n"
    "  --qiv-namespace <namespace>   覆盖 KELTO_QIV_NAMESPACE\n"
    "\n"
    "配置优先级：参数 > 环境变量 > 用户公开配置。\n"
    "素材上传：assets upload --file \"文件路径\" --key \"素材/文件名\"\n"
    "继续上传：assets resume <恢复编号>\n"
    "素材下载：assets download --output \"目标路径\" [--overwrite] <素材ID>\n"
    "图片报价：quotes create --model <模型ID> --prompt \"提示词\" --budget-points 100 --size 2K\n"
    "个人音色报价：quotes create --model seed-icl-2.0 --voice <音色ID>@<代次> --prompt \"合成文字\" "
    "--budget-points <明确预算> --json\n"
    "完整输入：quotes create --input @request.json；模型参数：--options @options.json 或 --param key=value\n"
    "提交或恢复：tasks create --input @quote.json --idempotency-key <固定原编号>；也可 --quote <原报价ID>\n"
    "费用查询：tasks billing <任务ID>；待确认金额不会显示为零\n"
    "音色查询：voices list [--after <音色ID>] [--limit 20]；voices get <音色ID>\n"
    "音色创建：voices create --asset <素材ID>@<版本ID> --options @options.json --idempotency-key <原编号>\n"
    "重训准备：voices prepare --expected-generation <原代次> --asset <素材ID>@<版本ID> --options "
    "@options.json --idempotency-key <原编号> <音色ID>\n"
    "完整准备：voices create --input @request.json --idempotency-key <原编号>；prepared 尚未训练\n"
    "训练报价：voices training-quote --generation <已准备代次> --budget-points 100 <音色ID> --json\n"
    "提交训练：voices train --input @training-quote.json --idempotency-key <原任务编号> <音色ID>\n"
    "提交重训：voices retrain --input @training-quote.json --idempotency-key <原任务编号> <音色ID>\n"
    "原试听：voices preview [--generation <原训练代次>] <音色ID>；ready 后使用 assets download\n"
    "试听下载：tasks outputs <原训练任务ID>；assets download --output demo.wav <ready 输出的素材ID>\n"
    "训练可产生示例音频费用；正式合成须由服务端核验开放，首次槽位与字符预算分列，报价不自动提交。\n"
    "开发版本；尚未完成的命令明确返回 CAPABILITY_NOT_READY。\n";

std::string makeUsage() {
  std::string text(kHead);
  for (const Group* g : groups()) {
    // Group lines carry no newline of their own; the loop adds it. A line that ended in one would
    // leave a blank line in the help.
    for (std::string_view line : g->help) {
      text += line;
      text += '\n';
    }
  }
  text += kTail;
  return text;
}

}  // namespace

std::string_view usageText() {
  // Made on first use only, so that a start that shows no help does none of this work.
  static const std::string text = makeUsage();
  // The view stays valid after return because the string is static and is not changed once built.
  // C++ runs the initialization once even if several threads make the first call.
  return text;
}

}  // namespace kelto::command
