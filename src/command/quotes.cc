/*
 * Turns the arguments of `quotes create` into a checked request, has a signed-in client price it
 * and prints the answer. quoteArguments takes one of two routes, a whole request from a file or
 * one assembled from single options, and both end in decodeCommandQuote, where the voice rule is
 * applied. The assembled route encodes and decodes once before --size, --format, --param and
 * --asset are added, and once more afterwards. runQuotes passes the finished request to the
 * client, and emitQuote chooses the printed form.
 */
#include "command/quotes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "command/auth.h"
#include "command/billing.h"
#include "command/failure.h"
#include "json/document.h"
#include "json/writer.h"
#include "platform/fs.h"
#include "tasks/client.h"

namespace kelto::command {

namespace {

constexpr std::size_t kMaxParamKey = 100;

Error inputInvalid(std::string message) {
  return failure(Code::InputInvalid, std::move(message));
}

Error voiceMismatch() {
  return inputInvalid(
      "个人音色正式合成须使用 seed-icl-2.0 和本人 voice.id、voice.generation，不能传供应商音色编号");
}

// "voc_" and 32 lower-case hexadecimal digits.
bool voiceId(std::string_view s) {
  // Length and prefix are settled first, which makes begin() + 4 a valid position; 4 bytes of
  // prefix and 32 digits make 36.
  if (s.size() != 36 || !s.starts_with("voc_")) return false;
  return std::all_of(s.begin() + 4, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A generation written plainly (no sign, no leading zero) from 1 to 2^53 - 1.
std::optional<std::int64_t> generation(std::string_view s) {
  // Refusing a leading zero refuses "0" as well, so whatever is parsed below is at least 1.
  if (s.empty() || s[0] == '0' ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t g = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), g);
  // Digits alone can still overflow. from_chars then reports an error and leaves g at 0, which the
  // upper bound would let through, so ec has to be tested too.
  if (ec != std::errc() || end != s.data() + s.size() || g > contracts::kMaxVoiceGeneration)
    return std::nullopt;
  return g;
}

}  // namespace

Result<std::string> readQuoteJSON(std::string_view value) {
  if (!value.starts_with('@')) return std::string(value);
  auto data = platform::readSmallFile(std::string(value.substr(1)), contracts::kMaxQuoteInput);
  if (data) return std::move(*data);
  // A file that is missing or cannot be opened has its own message; other failures, such as a file
  // over the size limit, share the one below.
  if (data.error() == platform::ReadFailure::NotFound || data.error() == platform::ReadFailure::OpenFailed) {
    return std::unexpected(inputInvalid("报价输入文件无法读取"));
  }
  return std::unexpected(inputInvalid("报价输入文件超过上限或无法读取"));
}

Result<contracts::QuoteCreateRequest> decodeCommandQuote(std::string_view bytes) {
  auto r = contracts::DecodeQuoteInput(bytes);
  // The general input rules come first, so a malformed request is reported as such and the voice
  // test below has a request to look at.
  if (!r) return r;
  // A supplier's voice number must never stand in for the user's own voice.
  if (r->voice ? (r->modelId != kVoiceModel || !voiceId(r->voice->id)) : r->modelId == kVoiceModel) {
    return std::unexpected(voiceMismatch());
  }
  return r;
}

// The first failure is returned, so the order of the steps decides what the user sees: a malformed
// --voice is reported before the file named by --options is opened.
Result<contracts::QuoteCreateRequest> quoteArguments(const Arguments& args) {
  const std::string input = args.value("--input");
  if (!input.empty()) {
    // The count includes --input itself, so 1 means that nothing else was given.
    if (args.givenCount() != 1)
      return std::unexpected(usage("--input stands alone: no other option beside it"));
    // Without this test readQuoteJSON would accept the argument itself as the JSON text.
    if (!input.starts_with('@')) return std::unexpected(usage("--input is \"@\" and a file's path"));
    auto bytes = readQuoteJSON(input);
    if (!bytes) return std::unexpected(bytes.error());
    return decodeCommandQuote(*bytes);
  }

  contracts::QuoteCreateRequest request;
  request.modelId = args.value("--model");
  request.prompt = args.value("--prompt");
  request.budgetPoints = args.value("--budget-points");
  if (args.given("--voice")) {
    const std::string voice = args.value("--voice");
    const std::size_t at = voice.find('@');
    // With no '@' the text is cut at voice.size(), which is valid and leaves nothing for
    // generation to accept. Using at + 1 there would wrap npos to 0 and parse the whole value.
    auto g = generation(std::string_view(voice).substr(at == std::string::npos ? voice.size() : at + 1));
    if (at == std::string::npos || !g || !voiceId(std::string_view(voice).substr(0, at))) {
      return std::unexpected(usage(
          "--voice is <voice id>@<generation>: voc_ and 32 lower-case hex digits, a generation from 1"));
    }
    request.voice = contracts::InputVoice{*g, voice.substr(0, at)};
  }

  // A missing --options reads as "{}", so the merge below starts from an empty object.
  auto optionsText = readQuoteJSON(args.value("--options", "{}"));
  if (!optionsText) return std::unexpected(optionsText.error());
  // An empty text is not a JSON value, even though the encoder would write it as null.
  if (optionsText->empty()) return std::unexpected(usage("--options is empty, not a JSON object"));
  request.options = std::move(*optionsText);
  auto encoded = contracts::EncodeQuoteInput(request);
  if (!encoded) return std::unexpected(usage("--options is not one JSON value"));
  // Model, prompt, budget and the options object are checked before anything is added to them.
  auto checked = contracts::DecodeQuoteInput(*encoded);
  // An array such as [1] passes the encoder and is refused here, and so is an object that repeats
  // a name. Without this check the map below would quietly keep the first of two equal names.
  if (!checked) return std::unexpected(checked.error());

  // The user's members keep their values as written (escapes included); only the names are decoded,
  // to sort them and to find a name given twice.
  const auto object = json::parse(checked->options);
  if (!object || !object->isObject()) return std::unexpected(usage("--options is not a JSON object"));
  std::map<std::string, std::string> members;  // name -> the value's JSON text
  for (const json::Member& m : object->members()) {
    members.emplace(m.name, std::string(json::rawText(checked->options, m.value)));
  }
  // emplace leaves an existing entry alone and yields false, so a clash becomes an error for the
  // caller to report and not an overwrite.
  const auto add = [&](std::string name, const json::Value& v) {
    return members.emplace(std::move(name), json::write(v)).second;
  };
  // Size and format go in before the parameters, so `--size 2K --param size=3K` is reported
  // against --param.
  if (args.given("--size") && !add("size", json::Value::string(args.value("--size")))) {
    return std::unexpected(usage("--size repeats the options' size member"));
  }
  if (args.given("--format") && !add("format", json::Value::string(args.value("--format")))) {
    return std::unexpected(usage("--format repeats the options' format member"));
  }
  for (const std::string& p : args.values("--param")) {
    const std::size_t eq = p.find('=');
    // eq is also the length of the name: 0 is an empty name, 101 is one byte too long. Later '='
    // signs belong to the value, so "eq=a=b" sets eq to "a=b".
    if (eq == std::string::npos || eq == 0 || eq > kMaxParamKey)
      return std::unexpected(usage("--param is <name>=<value>, a name of 1 to 100 bytes"));
    // May be empty, as in "e="; that is not JSON, so the member becomes the string "".
    const std::string value = p.substr(eq + 1);
    // A value that is JSON on its own is taken as that value; anything else is text ("007", "hello").
    auto parsed = json::parse(value);
    if (!add(p.substr(0, eq), parsed ? std::move(*parsed) : json::Value::string(value))) {
      return std::unexpected(
          usage("--param ", shownArgument(p.substr(0, eq)), " names an option given already"));
    }
  }
  for (const std::string& a : args.values("--asset")) {
    // The first '@' splits, so a version id may contain another. The shape of both ids is left to
    // the decoder at the end.
    const std::size_t at = a.find('@');
    if (at == std::string::npos) return std::unexpected(usage("--asset is <asset id>@<version id>"));
    request.assets.push_back({a.substr(0, at), a.substr(at + 1)});
  }

  std::string options = "{";
  for (const auto& [name, value] : members) {
    if (options.size() > 1) options += ',';
    // Names were decoded when they were collected and must be quoted again; the values are JSON
    // text already and are copied as they stand.
    json::appendQuoted(options, name);
    options += ':';
    options += value;
  }
  request.options = options + '}';
  encoded = contracts::EncodeQuoteInput(request);
  if (!encoded)
    return std::unexpected(usage("the options made of --size, --format and --param are not JSON"));
  // Assets and merged members were not part of the first check, so the whole request is decoded
  // again. On this route it is also the first time the voice rule is applied.
  return decodeCommandQuote(*encoded);
}

int emitQuote(const Printer& print, const contracts::Quote& quote) {
  // Only a voice quote without json skips emit. It then has to turn the write's success into a
  // status itself, and no newline is added to its text.
  if (print.json || quote.modelId != kVoiceModel) return print.emit(contracts::quoteValue(quote));
  return print.out.write(voiceQuoteText(quote)) ? 0 : 1;
}

int runQuotes(const Invocation& inv, const contracts::QuoteCreateRequest& request) {
  return withSignedIn<tasks::Client>(inv, [&](tasks::Client& client) {
    auto quote = client.Quote(inv.ctx, request);
    if (!quote) return inv.print.fail(quote.error());
    return emitQuote(inv.print, *quote);
  });
}

namespace {

// Every option but --asset and --param at most once; --input only alone.
constexpr Option kCreateOptions[] = {
    {.name = "--model", .placeholder = "<模型ID>"},
    {.name = "--prompt", .placeholder = "<提示词>"},
    {.name = "--budget-points", .placeholder = "<预算点数>"},
    {.name = "--input", .value = Value::JsonFile, .placeholder = "@<请求文件>"},
    {.name = "--options", .value = Value::Json, .placeholder = "<JSON>|@<文件>"},
    {.name = "--size", .placeholder = "<尺寸>"},
    {.name = "--format", .placeholder = "<格式>"},
    {.name = "--voice", .placeholder = "<音色ID>@<代次>"},
    {.name = "--asset", .placeholder = "<素材ID>@<版本ID>", .repeats = true},
    {.name = "--param", .placeholder = "<参数>=<值>", .repeats = true}};
constexpr std::string_view kHelp[] = {"  quotes create                 请求报价"};
// No option is marked required, because --input replaces the others. A missing --budget-points is
// therefore caught by the input rules and reported as INPUT_INVALID, not as a usage error.
constexpr Subcommand kSubcommands[] = {{.name = "create",
                                        .summary = described(kHelp[0]),
                                        .options = kCreateOptions,
                                        .run = runs<quoteArguments, runQuotes>}};

}  // namespace

// Pricing is the media API's, under the user's session.
extern constinit const Group quotesGroup = {"quotes", kSubcommands, Settings::MediaApiAndSignIn, kHelp};

}  // namespace kelto::command
