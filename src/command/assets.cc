// `assets <subcommand>`: uploads registered as assets, continuing and abandoning interrupted uploads,
// and reading, downloading and deleting assets.
#include "assets/client.h"
#include "command/auth.h"
#include "command/failure.h"
#include "command/flags.h"
#include "command/group.h"
#include "contracts/page.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "qiv/client.h"
#include "qiv/progress.h"
#include "qiv/upload.h"

#ifndef KELTO_QIV_ORIGIN
#error "KELTO_QIV_ORIGIN must be defined by the build"
#endif

namespace kelto::command {

namespace {

// The one file-service origin a grant may be used at, fixed when kelto is built.
constexpr std::string_view kQivOrigin = KELTO_QIV_ORIGIN;
constexpr std::string_view kRegistrationPending =
    "文件已在 QIV 完成；素材登记尚未确认，请用原恢复编号执行 assets resume。\n";

// A later occurrence of an option replaces an earlier one.
constexpr Option kUploadOptions[] = {
    {.name = "--file", .value = Value::File, .placeholder = "<文件路径>", .repeats = true, .required = true},
    {.name = "--key", .placeholder = "<素材/文件名>", .repeats = true, .required = true}};
constexpr Option kListOptions[] = {
    {.name = "--after", .placeholder = "<素材ID>", .repeats = true},
    {.name = "--limit", .value = Value::Integer, .placeholder = "<1-100>", .repeats = true}};
constexpr Option kDownloadOptions[] = {{.name = "--output",
                                        .value = Value::Output,
                                        .placeholder = "<目标路径>",
                                        .repeats = true,
                                        .required = true},
                                       {.name = "--overwrite", .value = Value::None, .repeats = true}};
constexpr std::string_view kResumeId[] = {"<恢复编号>"};
constexpr std::string_view kAssetId[] = {"<素材ID>"};

struct AssetArguments {
  std::string file;   // upload
  std::string key;    // upload
  std::string id;     // the resume identifier or the asset id
  std::string after;  // list
  int limit = contracts::kDefaultPageSize;
  std::string output;  // download, as the user wrote it
  bool overwrite = false;
};

Result<AssetArguments> read(const Arguments& args) {
  AssetArguments a;
  if (!args.positionals().empty()) a.id = args.positionals().front();
  a.file = args.value("--file");
  a.key = args.value("--key");
  a.after = args.value("--after");
  a.output = args.value("--output");
  a.overwrite = args.given("--overwrite");
  if (args.given("--limit")) {
    auto n = parseInt(args.value("--limit"));
    if (!n) return std::unexpected(notInteger("--limit"));
    a.limit = *n;
  }
  return a;
}

Result<AssetArguments> readUpload(const Arguments& args) {
  auto a = read(args);
  if (a && (a->file.empty() || a->key.empty()))
    return std::unexpected(usage("--file and --key may not be empty"));
  return a;
}

Result<AssetArguments> readDownload(const Arguments& args) {
  auto a = read(args);
  if (a && a->output.empty()) return std::unexpected(usage("--output may not be empty"));
  return a;
}

json::Value registered(const assets::Asset& asset, std::string_view resumeId) {
  json::Value v = json::Value::object();
  v.add("asset", assets::assetValue(asset)).add("resumeId", json::Value::string(std::string(resumeId)));
  return v;
}

// What every assets runner works with, made for one command.
struct Clients {
  assets::Client& assets;
  qiv::Uploader& uploader;
  qiv::Progress& progress;
};

// The wiring of every subcommand: the session, the file service's client, the asset client and the
// uploader with its records, then `Operate`'s own work.
template <auto Operate>
int withClients(const Invocation& inv, const AssetArguments& a) {
  if (inv.cfg.qivNamespace.empty())
    return inv.print.fail(failure(Code::ConfigMissing, "请设置 KELTO_QIV_NAMESPACE"));
  // Taken before anything of this run is opened: only a pipe its parent gave it is written to.
  const auto feed = platform::inheritedOutput(inv.lookup(qiv::kFeedVariable));
  auto session = SignedIn::Open(inv);
  if (!session) return inv.print.fail(session.error());
  auto qiv = qiv::Client::New(inv.cfg, kQivOrigin, &(*session)->manager(), inv.lookup,
                              platform::systemClock(), &(*session)->http());
  if (!qiv) return inv.print.fail(qiv.error());
  assets::Client client(inv.cfg, (*session)->manager(), **qiv, inv.lookup, &(*session)->http());
  const auto configDir = platform::userConfigDir(inv.lookup);
  if (!configDir) return inv.print.fail(failure(Code::ConfigInvalid, "无法确定恢复记录目录"));
  // Standard error for the uploader's lines, with a progress line below them on a terminal.
  qiv::Progress progress(inv.print.err, platform::systemClock(), feed.get());
  qiv::Uploader uploader(**qiv, qiv::recordDir(*configDir, inv.cfg), &progress);
  return Operate(inv, Clients{client, uploader, progress}, a);
}

// Registers a finished upload. When registration fails the file is stored but not yet an asset: the
// user is told to resume, which registers again without sending the bytes.
int registerUpload(const Invocation& inv, assets::Client& client, const Result<qiv::Uploaded>& uploaded) {
  if (!uploaded) return inv.print.fail(uploaded.error());
  auto asset = client.Register(inv.ctx, uploaded->object);
  if (!asset) {
    inv.print.err.write(kRegistrationPending);
    return inv.print.fail(asset.error());
  }
  return inv.print.emit(registered(*asset, uploaded->resumeId));
}

int upload(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  return registerUpload(inv, c.assets, c.uploader.Upload(inv.ctx, a.file, inv.cfg.qivNamespace, a.key));
}

int resume(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  return registerUpload(inv, c.assets, c.uploader.Resume(inv.ctx, a.id));
}

int abort(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  if (auto aborted = c.uploader.Abort(inv.ctx, a.id); !aborted) return inv.print.fail(aborted.error());
  json::Value v = json::Value::object();
  v.add("aborted", json::Value::boolean(true)).add("resumeId", json::Value::string(a.id));
  return inv.print.emit(v);
}

int list(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  return printResult(inv.print, c.assets.List(inv.ctx, a.after, a.limit), assets::assetListValue);
}

int get(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  return printResult(inv.print, c.assets.Get(inv.ctx, a.id), assets::assetValue);
}

int download(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  auto asset = c.assets.Download(inv.ctx, a.id, a.output, a.overwrite, &c.progress);
  if (!asset) return inv.print.fail(asset.error());
  json::Value v = json::Value::object();
  v.add("asset", assets::assetValue(*asset)).add("file", json::Value::string(a.output));
  return inv.print.emit(v);
}

int remove(const Invocation& inv, const Clients& c, const AssetArguments& a) {
  return printResult(inv.print, c.assets.Delete(inv.ctx, a.id), assets::assetValue);
}

// Every subcommand is read once the media API is known to be configured, before the sign-in check.
constexpr std::string_view kHelp[] = {"  assets upload|resume|abort|list|get|download|delete  用户素材"};
constexpr std::string_view kSummary = described(kHelp[0]);
constexpr Subcommand kSubcommands[] = {
    {.name = "upload",
     .summary = kSummary,
     .options = kUploadOptions,
     .readsAfterConfiguration = true,
     .run = runs<readUpload, withClients<upload>>},
    {.name = "resume",
     .summary = kSummary,
     .positionals = kResumeId,
     .readsAfterConfiguration = true,
     .run = runs<read, withClients<resume>>},
    {.name = "abort",
     .summary = kSummary,
     .positionals = kResumeId,
     .readsAfterConfiguration = true,
     .run = runs<read, withClients<abort>>},
    {.name = "list",
     .summary = kSummary,
     .options = kListOptions,
     .readsAfterConfiguration = true,
     .run = runs<read, withClients<list>>},
    {.name = "get",
     .summary = kSummary,
     .positionals = kAssetId,
     .readsAfterConfiguration = true,
     .run = runs<read, withClients<get>>},
    {.name = "download",
     .summary = kSummary,
     .options = kDownloadOptions,
     .positionals = kAssetId,
     .readsAfterConfiguration = true,
     .run = runs<readDownload, withClients<download>>},
    {.name = "delete",
     .summary = kSummary,
     .positionals = kAssetId,
     .readsAfterConfiguration = true,
     .run = runs<read, withClients<remove>>},
};

}  // namespace

extern constinit const Group assetsGroup = {"assets", kSubcommands, Settings::MediaApiAndSignIn, kHelp};

}  // namespace kelto::command
