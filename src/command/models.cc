// `models list|describe <id>`: the public model catalogue, printed as the client checked it.
#include "catalogue/client.h"
#include "command/group.h"

namespace kelto::command {

namespace {

struct ModelId {
  std::string id;
};

Result<ModelId> readModelId(const Arguments& args) {
  const std::string& id = args.positionals().front();
  if (!catalogue::validModelID(id))
    return std::unexpected(usage("the model id is 1 to 200 of A-Z a-z 0-9 - . _, and neither . nor .."));
  return ModelId{id};
}

int list(const Invocation& inv, const NoArguments&) {
  return printResult(inv.print, catalogue::Client(inv.cfg, inv.lookup).List(inv.ctx));
}

int describe(const Invocation& inv, const ModelId& m) {
  return printResult(inv.print, catalogue::Client(inv.cfg, inv.lookup).Describe(inv.ctx, m.id));
}

constexpr std::string_view kModelId[] = {"<id>"};
constexpr std::string_view kHelp[] = {"  models list|describe <id>      模型目录及参数说明"};
constexpr std::string_view kSummary = described(kHelp[0]);
constexpr Subcommand kSubcommands[] = {
    {.name = "list", .summary = kSummary, .run = runs<readNothing, list>},
    {.name = "describe", .summary = kSummary, .positionals = kModelId, .run = runs<readModelId, describe>},
};

}  // namespace

// The catalogue is public: no sign-in, so the media API is all it needs.
extern constinit const Group modelsGroup = {"models", kSubcommands, Settings::MediaApi, kHelp};

}  // namespace kelto::command
