/*
 * Turns a `voices` command line into a request, sends it through the voices client and prints the
 * answer. Each subcommand pairs a reader with a runner in the table at the end. The reader checks
 * the arguments, loads any "@" file and fills one VoiceArguments; the runner gets that record with
 * a signed-in client and either emits JSON or writes text. Runners dereference the optional
 * members without a test, so a runner must stay paired with a reader that sets the member it uses.
 * Subcommands that differ only in purpose share their code through a flag or a template argument.
 */
#include "command/voices.h"

#include <array>
#include <cstdio>

#include "command/auth.h"
#include "command/failure.h"
#include "command/flags.h"
#include "command/quotes.h"
#include "contracts/page.h"
#include "contracts/text.h"
#include "json/writer.h"
#include "tasks/patterns.h"
#include "voices/client.h"

namespace kelto::command {

namespace {

constexpr std::int64_t kMaxGeneration = 9007199254740991;  // 2^53 - 1

// Written once ahead of the voices by get and list, to tell the user that the state is the
// recorded one and not a live answer from the supplier.
constexpr std::string_view kRecordedStatus = "音色记录状态（不是供应商即时状态）\n";
constexpr std::string_view kNoVoices = "暂无已记录音色\n";
constexpr std::string_view kPrepared = "音色准备已保存，尚未训练或扣费；重试须保留原输入和幂等键\n";
constexpr std::string_view kQuoteNotice =
    "训练报价尚未提交任务；请使用 --json 保存完整原报价，确认后显式 train/retrain\n";
constexpr std::string_view kTrainingNotice =
    "已取得原训练任务；用 tasks get/outputs/billing 查询状态。重试保留原报价、原账号和原幂等键；退出 CLI "
    "不取消训练\n";
constexpr std::string_view kUnknown = "未知";

Error inputInvalid(std::string message) {
  return failure(Code::InputInvalid, std::move(message));
}

// One message for two failures: options that are not JSON, and a whole --input document that
// cannot be read. An options file that cannot be read has its own message.
Error preparationUnreadable() {
  return inputInvalid("音色准备输入无法读取或解析");
}

// An integer option: `fallback` when not given, nullopt when given but not an integer.
std::optional<std::int64_t> integerOption(const Arguments& args, std::string_view name,
                                          std::int64_t fallback) {
  // The two outcomes must stay apart: a caller that treated nullopt as the fallback would silently
  // accept "--limit abc" as the default page size.
  if (!args.given(name)) return fallback;
  return parseInt64(args.value(name));
}

// The preparation document from --asset, --options and --model or --expected-generation, members in
// order of name. Its rules are the reader's; only unreadable options fail here.
Result<std::string> assembledPreparation(const Arguments& args, bool retraining) {
  const std::string asset = args.value("--asset");
  // Splits at the first "@", so a version may contain more of them: "A@v@2" gives id "A" and
  // version "v@2". A missing --asset reads as an empty string, has no "@" and ends in the same
  // usage error.
  const std::size_t at = asset.find('@');
  if (at == std::string::npos) return std::unexpected(usage("--asset is <asset id>@<version id>"));
  // Only prepare has this option in its table. Left out, it becomes 0, which goes into the
  // document and is refused there by the decoder; for create the number is not used.
  auto generation = integerOption(args, "--expected-generation", 0);
  if (!generation) return std::unexpected(notInteger("--expected-generation"));
  // The value is either JSON text or "@" and a file name. Without the option an empty object is
  // used, which the decoder then refuses because it has no demo text.
  auto options = readQuoteJSON(args.value("--options", "{}"));
  if (!options) return std::unexpected(inputInvalid("音色准备选项文件无法读取或超过上限"));
  // The options are pasted into the document below as they are, so they must be one well-formed
  // JSON value first; "{" stops here. Repeated members do pass this step and are left for the
  // decoder to refuse.
  auto compact = contracts::CompactJSON(*options);
  if (!compact) return std::unexpected(preparationUnreadable());

  // Written by hand in the decoder's format. For create, "A@v1" with options {"demoText":"hi"} and
  // the default model gives
  // {"asset":{"id":"A","versionId":"v1"},"modelId":"seed-icl-2.0","options":{"demoText":"hi"}}.
  // Retraining puts "expectedGeneration":3 where the model stands.
  std::string doc = R"({"asset":{"id":)";
  json::appendQuoted(doc, std::string_view(asset).substr(0, at));
  doc += R"(,"versionId":)";
  json::appendQuoted(doc, std::string_view(asset).substr(at + 1));
  doc += "},";
  if (retraining) {
    doc += R"("expectedGeneration":)" + std::to_string(*generation);
  } else {
    doc += R"("modelId":)";
    json::appendQuoted(doc, args.value("--model", contracts::kVoiceCloneModel));
  }
  doc += R"(,"options":)" + *compact + "}";
  return doc;
}

// create and prepare: a complete document from "--input @file", or one assembled from the options.
Status readPreparation(const Arguments& args, VoiceArguments& a, bool retraining) {
  // The key, and for prepare the voice, are checked before a file is opened, so a mistake on the
  // command line is reported ahead of an unreadable file.
  a.key = args.value("--idempotency-key");
  if (!tasks::idempotencyKey(a.key)) return std::unexpected(badKey());
  if (retraining && !voices::voiceId(a.id)) return std::unexpected(badVoiceId("the voice"));
  std::string doc;
  if (args.given("--input")) {
    const std::string input = args.value("--input");
    if (!input.starts_with('@')) return std::unexpected(notAtFile("--input"));
    // The key has passed its check by now, so a count of two means --input and the key alone. With
    // --asset as well the count is 3 and the line is refused, since it would be unclear which
    // asset counts.
    if (args.givenCount() != 2)
      return std::unexpected(usage("--input takes only --idempotency-key beside it"));
    auto bytes = readQuoteJSON(input);
    if (!bytes) return std::unexpected(preparationUnreadable());
    doc = std::move(*bytes);
  } else {
    auto assembled = assembledPreparation(args, retraining);
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    doc = std::move(*assembled);
  }
  // Both sources meet in the same decoder, so a document assembled from options obeys the same
  // rules as one from a file. Just one of a.prepare and a.create is set, the one that the matching
  // runner dereferences.
  if (retraining) {
    auto r = contracts::DecodeVoicePreparationInput(doc);
    if (!r) return std::unexpected(std::move(r.error()));
    a.prepare = std::move(*r);
  } else {
    auto r = contracts::DecodeVoiceCreateInput(doc);
    if (!r) return std::unexpected(std::move(r.error()));
    a.create = std::move(*r);
  }
  return {};
}

// train and retrain: the saved quote of "--input @file", for this voice and purpose.
Status readTraining(const Arguments& args, VoiceArguments& a, std::string_view purpose) {
  // These checks need no file and come first, so a bad voice, key or missing "@" gives a usage
  // error even when the quote file does not exist.
  a.key = args.value("--idempotency-key");
  const std::string input = args.value("--input");
  if (!voices::voiceId(a.id)) return std::unexpected(badVoiceId("the voice"));
  if (!tasks::idempotencyKey(a.key)) return std::unexpected(badKey());
  if (!input.starts_with('@')) return std::unexpected(notAtFile("--input"));
  auto bytes = readQuoteJSON(input);
  // The error of the file reader is passed on unchanged here, whereas a preparation replaces it
  // with its own message.
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto quote = voices::DecodeTrainingQuote(*bytes);
  if (!quote) return std::unexpected(std::move(quote.error()));
  // A well-formed quote can still be for something else. Without this check a quote saved for one
  // voice could be sent for another, or a train quote under retrain.
  if (!voices::ValidTrainingPurpose(*quote, a.id, purpose))
    return std::unexpected(inputInvalid("原训练报价与指定音色、代次或 train/retrain 用途不符"));
  a.training = std::move(*quote);
  return {};
}

Status readList(const Arguments& args, VoiceArguments& a) {
  // a.limit still holds the default page size at this point, so leaving the option out keeps it.
  auto limit = integerOption(args, "--limit", a.limit);
  a.after = args.value("--after");
  // The range is checked on the 64-bit number, before the cast to int below; a huge value is
  // refused here and cannot wrap into a valid page size.
  if (!limit || !contracts::validPageSize(*limit)) return std::unexpected(usage("--limit is from 1 to 100"));
  if (!a.after.empty() && !voices::voiceId(a.after)) return std::unexpected(badVoiceId("--after"));
  a.limit = static_cast<int>(*limit);
  return {};
}

// The arguments are not needed, but the parameter stays so that voiceArguments can call this
// reader like the others.
Status readVoice(const Arguments&, VoiceArguments& a) {
  if (!voices::voiceId(a.id)) return std::unexpected(badVoiceId("the voice"));
  return {};
}

Status readTrainingQuote(const Arguments& args, VoiceArguments& a) {
  if (!voices::voiceId(a.id)) return std::unexpected(badVoiceId("the voice"));
  auto generation = integerOption(args, "--generation", 0);
  const std::string budget = args.value("--budget-points");
  // The table marks both options as required, so the fallback 0 is only a filler, and it would
  // fail this check as well. The budget stays text from the command line to the request: "100" is
  // sent as "100", and "0.0" is refused.
  if (!generation || !voices::ValidTrainingQuoteInput(budget, *generation)) {
    return std::unexpected(usage("training-quote needs --generation from 1 to 2^53-1 and --budget-points, a ",
                                 "decimal above zero of at most 64 characters"));
  }
  a.quote = voices::VoiceTrainingQuoteCreateRequest{budget, *generation};
  return {};
}

Status readPreview(const Arguments& args, VoiceArguments& a) {
  if (!voices::voiceId(a.id)) return std::unexpected(badVoiceId("the voice"));
  // Left out, it means the current generation; given, it names one.
  auto generation = integerOption(args, "--generation", 0);
  // A 0 from the fallback is accepted, while a typed 0 is refused, because it would silently mean
  // the current generation. With kMaxGeneration as the bound, 9007199254740991 passes and
  // 9007199254740992 does not.
  if (!generation || *generation < 0 || *generation > kMaxGeneration ||
      (args.given("--generation") && *generation == 0)) {
    return std::unexpected(usage("--generation is from 1 to 2^53-1"));
  }
  a.generation = *generation;
  return {};
}

// A subcommand's reader: the voice named by the positional argument, then `Read`'s own part.
template <class Read>
Result<VoiceArguments> voiceArguments(const Arguments& args, Read read) {
  VoiceArguments a;
  // Set before the reader runs, since readers check a.id themselves. For list and create, which
  // take no positional, it stays empty.
  if (!args.positionals().empty()) a.id = args.positionals().front();
  if (Status ok = read(args, a); !ok) return std::unexpected(std::move(ok.error()));
  return a;
}

// Named constants instead of literals at the point of use, because `train` below takes its purpose
// as a reference template argument, which must refer to an object with static storage. Reader and
// runner use the same constants, so the purpose that was checked is the purpose that is sent.
constexpr std::string_view kTrain = "train";
constexpr std::string_view kRetrain = "retrain";

std::string decimal(std::int64_t n) {
  return std::to_string(n);
}

// The exit status of a text runner: a failed write to the output makes the command fail with 1
// even though the request itself succeeded.
int written(bool ok) {
  return ok ? 0 : 1;
}

// The result refers to a literal or to the caller's own state text, so it must not outlive the
// argument.
std::string_view previewLabel(std::string_view state) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLabels = {{
      {"not_started", "尚未开始训练"},
      {"pending", "原训练或音频交付处理中"},
      {"unknown", "原训练结果待核对"},
      {"failed", "原训练或音频交付失败"},
      {"unavailable", "原试听音频暂不可用"},
      {"ready", "原试听音频已就绪"},
  }};
  for (const auto& [name, label] : kLabels) {
    if (name == state) return label;
  }
  return state;  // not reached: the client accepts only these states
}

// Unicode's control, format, separator (but the space), private-use and noncharacter code points.
bool printable(char32_t c) {
  // Starts with the ASCII and Latin-1 controls. The range from 0x7F runs through 0xA0 to take in
  // the no-break space, and 0xAD is the soft hyphen; the ordinary space 0x20 passes.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  // Spaces of special width, zero-width characters, line separators and direction marks. Printed
  // raw, they could hide or reorder parts of the line on a terminal.
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x08E2 || c == 0x180E)
    return false;
  // Everything from 0xF0000 up lies in the two private-use planes, so one lower bound covers both.
  // The tag characters of 0xE0000 to 0xE007F are invisible.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE007F)) return false;
  // The last two code points of every plane are noncharacters. The mask drops the plane and the
  // lowest bit, so 0xFFFE, 0xFFFF, 0x1FFFE and 0x1FFFF all come out as 0xFFFE.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  // Callers ask for at most 8 digits, which with the terminating null fits the 12 bytes. `digits`
  // is a minimum width: value 1 with 2 digits gives "01".
  std::array<char, 12> buf{};
  std::snprintf(buf.data(), buf.size(), "%0*x", digits, value);
  out += prefix;
  out += buf.data();
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  // The header advances nothing; the body moves i past each character before it chooses the
  // output. That is why `continue` inside the switch goes on to the next character and does not
  // loop forever.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = contracts::characterAt(text, i);
    // No value means that the bytes at i are not valid UTF-8. One byte is escaped and decoding is
    // tried again at the next, so a stray byte does not swallow the valid text after it.
    if (!c) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    i += c->length;
    switch (c->code) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    const auto code = static_cast<std::uint32_t>(c->code);
    if (printable(c->code)) {
      // i already points past the character, so its bytes are found by stepping back by its
      // length. They are copied unchanged and not encoded again.
      out += text.substr(i - c->length, c->length);
    } else if (code < 0x20 || code == 0x7F) {
      appendHex(out, "\\x", code, 2);
    } else if (code < 0x10000) {
      appendHex(out, "\\u", code, 4);
    } else {
      appendHex(out, "\\U", code, 8);
    }
  }
  return out + "\"";
}

bool emitVoice(platform::Output& out, const voices::OwnedVoice& v) {
  std::string text = v.id + "\n  模型：" + v.modelId + "；代次：" + decimal(v.generation) + "；记录状态：" +
                     v.state + "；采购方式：" + v.procurement + "\n  剩余训练次数：";
  // An absent count or expiry is printed as unknown. Printing 0 for it would tell the user that no
  // trainings remain.
  text += v.remainingTrainings ? decimal(*v.remainingTrainings) : std::string(kUnknown);
  text += "；有效期限：";
  // With false the fraction of a second is left out, while the offset is kept: 05:06:07.891+08:00
  // prints as 05:06:07+08:00.
  text += v.expiresAt ? contracts::timestampText(*v.expiresAt, false) : std::string(kUnknown);
  return out.write(text + "\n");
}

bool emitVoicePreview(platform::Output& out, const voices::VoicePreview& p) {
  // The demo text goes through quotedText, so line breaks or control characters in it cannot add
  // lines to the block or act on the terminal.
  std::string text = std::string(previewLabel(p.state)) + "\n音色：" + p.voiceId + "；训练代次：" +
                     decimal(p.generation) + "\n试听文本：" + quotedText(p.demoText) +
                     "\n只读取原训练音频，不新生成、不激活、不产生新的模型费用。\n";
  if (p.taskId) text += "原训练任务：" + *p.taskId + "\n";
  // The download hint is printed only when the preview has an output, since the asset id in the
  // command comes from it.
  if (p.output) {
    text += "音频素材：" + p.output->assetId + "；版本：" + p.output->versionId +
            "\n下载：kelto assets download --output original-demo " + p.output->assetId + "\n";
  }
  return out.write(text);
}

Result<VoiceArguments> voiceCreateArguments(const Arguments& args) {
  // The lambda fixes the flag, which gives the shared reader the two-argument form that
  // voiceArguments calls.
  return voiceArguments(args,
                        [](const Arguments& in, VoiceArguments& a) { return readPreparation(in, a, false); });
}
Result<VoiceArguments> voicePrepareArguments(const Arguments& args) {
  return voiceArguments(args,
                        [](const Arguments& in, VoiceArguments& a) { return readPreparation(in, a, true); });
}
Result<VoiceArguments> voiceTrainArguments(const Arguments& args) {
  return voiceArguments(args,
                        [](const Arguments& in, VoiceArguments& a) { return readTraining(in, a, kTrain); });
}
Result<VoiceArguments> voiceRetrainArguments(const Arguments& args) {
  return voiceArguments(args,
                        [](const Arguments& in, VoiceArguments& a) { return readTraining(in, a, kRetrain); });
}
Result<VoiceArguments> voiceListArguments(const Arguments& args) {
  return voiceArguments(args, readList);
}
Result<VoiceArguments> voiceGetArguments(const Arguments& args) {
  return voiceArguments(args, readVoice);
}
Result<VoiceArguments> voicePreviewArguments(const Arguments& args) {
  return voiceArguments(args, readPreview);
}
Result<VoiceArguments> voiceTrainingQuoteArguments(const Arguments& args) {
  return voiceArguments(args, readTrainingQuote);
}

namespace {

// A runner: the voices client under the user's session, handed to `Operate` with the record.
template <auto Operate>
int withClient(const Invocation& inv, const VoiceArguments& a) {
  // Operate is a template argument, so each runner becomes a plain function of its own that the
  // constant table can name. The lambda captures by reference and is meant to be used only during
  // this call.
  return withSignedIn<voices::Client>(inv, [&](voices::Client& client) { return Operate(inv, client, a); });
}

int get(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  const Printer& p = inv.print;
  auto v = client.Get(inv.ctx, a.id);
  if (!v) return p.fail(v.error());
  if (p.json) return p.emit(voices::ownedVoiceValue(*v));
  return written(p.out.write(kRecordedStatus) && emitVoice(p.out, *v));
}

int list(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  const Printer& p = inv.print;
  auto page = client.List(inv.ctx, a.after, a.limit);
  if (!page) return p.fail(page.error());
  if (p.json) return p.emit(voices::ownedVoiceListValue(*page));
  // The notice for an empty page is written only when there are no items. From here on a failed
  // write leaves ok false, and the && chains then skip all further writes.
  bool ok = p.out.write(kRecordedStatus) && (!page->items.empty() || p.out.write(kNoVoices));
  for (const voices::OwnedVoice& v : page->items) ok = ok && emitVoice(p.out, v);
  if (!page->nextCursor.empty()) ok = ok && p.out.write("下一页游标：" + page->nextCursor + "\n");
  return written(ok);
}

// create and prepare.
int prepared(const Printer& p, const Result<voices::VoicePreparation>& prepared) {
  // Takes the whole result, so create and prepare share the failure path as well as both output
  // forms.
  if (!prepared) return p.fail(prepared.error());
  if (p.json) return p.emit(voices::voicePreparationValue(*prepared));
  return written(p.out.write(kPrepared) && emitVoice(p.out, prepared->voice) &&
                 p.out.write("  样本：" + prepared->asset.id + "@" + prepared->asset.versionId + "；用途：" +
                             prepared->operation + "\n"));
}

int create(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  // readPreparation sets a.create whenever the create reader succeeds, which makes the dereference
  // valid; the same holds for a.prepare under prepare.
  return prepared(inv.print, client.Create(inv.ctx, a.key, *a.create));
}

int prepare(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  return prepared(inv.print, client.Prepare(inv.ctx, a.id, a.key, *a.prepare));
}

int trainingQuote(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  const Printer& p = inv.print;
  auto quote = client.TrainingQuote(inv.ctx, a.id, *a.quote);
  if (!quote) return p.fail(quote.error());
  if (!p.json) (void)p.err.write(kQuoteNotice);  // a lost notice changes nothing
  // The quote is emitted in both modes. The notice goes to the error stream, so that the record on
  // standard output is not mixed with prose.
  return p.emit(voices::trainingQuoteValue(*quote));
}

// train and retrain, for the purpose their reader checked the saved quote against.
template <const std::string_view& Purpose>
int train(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  const Printer& p = inv.print;
  // Sends the saved quote as it was decoded and the user's own key. No new quote or key is made
  // here, so running the same command again repeats the same request.
  auto task = client.Train(inv.ctx, a.id, Purpose, a.key, *a.training);
  if (!task) return p.fail(task.error());
  if (!p.json) (void)p.err.write(kTrainingNotice);
  return p.emit(tasks::taskValue(*task));
}

int preview(const Invocation& inv, voices::Client& client, const VoiceArguments& a) {
  const Printer& p = inv.print;
  auto preview = client.Preview(inv.ctx, a.id, a.generation);
  if (!preview) return p.fail(preview.error());
  if (p.json) return p.emit(voices::voicePreviewValue(*preview));
  return written(emitVoicePreview(p.out, *preview));
}

}  // namespace

namespace {

// A later --after or --limit of list replaces an earlier one; the other subcommands refuse a repeated
// option.
constexpr Option kListOptions[] = {
    {.name = "--after", .placeholder = "<音色ID>", .repeats = true},
    {.name = "--limit", .value = Value::Integer, .placeholder = "<1-100>", .repeats = true}};
constexpr Option kAsset = {.name = "--asset", .placeholder = "<素材ID>@<版本ID>"};
constexpr Option kOptions = {.name = "--options", .value = Value::Json, .placeholder = "<JSON>|@<文件>"};
// Not marked as required, because --asset and the other options are the alternative. The table
// does not express that choice; readPreparation enforces it.
constexpr Option kPreparationInput = {
    .name = "--input", .value = Value::JsonFile, .placeholder = "@<请求文件>"};
constexpr Option kKey = {.name = "--idempotency-key", .placeholder = "<幂等键>", .required = true};
constexpr Option kCreateOptions[] = {
    {.name = "--model", .placeholder = "<模型ID>"}, kAsset, kOptions, kPreparationInput, kKey};
// --expected-generation is optional here only because --input may replace it. In the assembled
// form a missing one is refused by the decoder as generation 0.
constexpr Option kPrepareOptions[] = {
    {.name = "--expected-generation", .value = Value::Integer, .placeholder = "<原代次>"},
    kAsset,
    kOptions,
    kPreparationInput,
    kKey};
constexpr Option kTrainingQuoteOptions[] = {
    {.name = "--generation", .value = Value::Integer, .placeholder = "<已准备代次>", .required = true},
    {.name = "--budget-points", .placeholder = "<预算点数>", .required = true}};
// Shared by train and retrain, which differ only in the purpose that the saved quote must have.
constexpr Option kTrainOptions[] = {
    {.name = "--input", .value = Value::JsonFile, .placeholder = "@<训练报价文件>", .required = true}, kKey};
constexpr Option kPreviewOptions[] = {
    {.name = "--generation", .value = Value::Integer, .placeholder = "<原训练代次>"}};
constexpr std::string_view kVoiceId[] = {"<音色ID>"};

// Every subcommand is read in full, "@" files included, before any configuration is.
constexpr std::string_view kHelp[] = {
    "  voices list|get                已记录个人音色（只读）",
    "  voices create|prepare         保存本人音色训练准备，不训练、不扣费",
    "  voices training-quote         查询已准备代次的训练报价",
    "  voices train|retrain          按原报价和固定幂等键提交/恢复原训练任务",
    "  voices preview               查询原训练试听音频（只读，不新生成或收费）",
};
// The summaries are taken from the help lines by position. A line inserted into or moved within
// kHelp must be matched by new indices here and in the table below, or subcommands get the wrong
// summary.
constexpr std::string_view kRecorded = described(kHelp[0]);
constexpr std::string_view kPreparation = described(kHelp[1]);
constexpr std::string_view kTraining = described(kHelp[3]);
// Each run entry joins a reader to the runner that uses its result. The compiler cannot catch a
// wrong pair, since all readers return the same type; the runner would then dereference an empty
// optional.
constexpr Subcommand kSubcommands[] = {
    {.name = "create",
     .summary = kPreparation,
     .options = kCreateOptions,
     .run = runs<voiceCreateArguments, withClient<create>>},
    {.name = "prepare",
     .summary = kPreparation,
     .options = kPrepareOptions,
     .positionals = kVoiceId,
     .run = runs<voicePrepareArguments, withClient<prepare>>},
    {.name = "list",
     .summary = kRecorded,
     .options = kListOptions,
     .run = runs<voiceListArguments, withClient<list>>},
    {.name = "get",
     .summary = kRecorded,
     .positionals = kVoiceId,
     .run = runs<voiceGetArguments, withClient<get>>},
    {.name = "preview",
     .summary = described(kHelp[4]),
     .options = kPreviewOptions,
     .positionals = kVoiceId,
     .run = runs<voicePreviewArguments, withClient<preview>>},
    {.name = "training-quote",
     .summary = described(kHelp[2]),
     .options = kTrainingQuoteOptions,
     .positionals = kVoiceId,
     .run = runs<voiceTrainingQuoteArguments, withClient<trainingQuote>>},
    {.name = "train",
     .summary = kTraining,
     .options = kTrainOptions,
     .positionals = kVoiceId,
     .run = runs<voiceTrainArguments, withClient<train<kTrain>>>},
    {.name = "retrain",
     .summary = kTraining,
     .options = kTrainOptions,
     .positionals = kVoiceId,
     .run = runs<voiceRetrainArguments, withClient<train<kRetrain>>>},
};

}  // namespace

// Voices are the media API's, under the user's session.
extern constinit const Group voicesGroup = {"voices", kSubcommands, Settings::MediaApiAndSignIn, kHelp};

}  // namespace kelto::command
