#include "command/run.h"

#include <array>

#include "command/auth.h"
#include "command/models.h"
#include "command/output.h"
#include "command/quotes.h"
#include "command/tasks.h"

namespace kelto::command {

namespace {

struct Group {
  std::string_view name;
  std::string_view subcommands;  // space-separated
};

constexpr std::array<Group, 6> kCommands = {{
    {"auth", "login status logout"},
    {"models", "list describe"},
    {"assets", "upload resume abort list get download delete"},
    {"quotes", "create"},
    {"tasks", "create list get wait cancel outputs billing"},
    {"voices", "create prepare list get preview training-quote train retrain"},
}};

// Allowed option names per group and subcommand ("*" for every subcommand of the group).
struct Allow {
  std::string_view group;
  std::string_view subcommand;
  std::string_view options;
};

constexpr std::array<Allow, 14> kAllowed = {{
    {"quotes", "*",
     " --model --prompt --budget-points --input --options --size --format --asset --voice --param "},
    {"tasks", "create", " --quote --input --idempotency-key "},
    {"tasks", "list", " --after --limit "},
    {"tasks", "wait", " --timeout "},
    {"voices", "list", " --after --limit "},
    {"voices", "create", " --model --asset --options --input --idempotency-key "},
    {"voices", "prepare", " --expected-generation --asset --options --input --idempotency-key "},
    {"voices", "training-quote", " --generation --budget-points "},
    {"voices", "train", " --input --idempotency-key "},
    {"voices", "retrain", " --input --idempotency-key "},
    {"voices", "preview", " --generation "},
    {"assets", "upload", " --file --key "},
    {"assets", "list", " --after --limit "},
    {"assets", "download", " --output --overwrite "},
}};  // subcommands not listed take no options

const Group* findGroup(std::string_view name) {
  for (const auto& g : kCommands) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

bool hasWord(std::string_view list, std::string_view word) {
  if (word.empty()) return false;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

bool optionAllowed(std::string_view group, std::string_view sub, std::string_view name) {
  for (const auto& a : kAllowed) {
    if (a.group == group && (a.subcommand == sub || a.subcommand == "*")) return listed(a.options, name);
  }
  return false;
}

// Checks the options after the subcommand against the group's allowlist.
bool optionsAllowed(std::string_view group, std::string_view sub, std::span<const std::string> args) {
  const bool noOptions = group == "auth" || group == "models";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) continue;
    if (noOptions) return false;
    const std::size_t eq = a.find('=');
    if (!optionAllowed(group, sub, std::string_view(a).substr(0, eq))) return false;
    // A value follows unless it was written with "=" or the option is the lone flag.
    if (eq == std::string::npos && a != "--overwrite") ++i;
  }
  return true;
}

// The help request check: what follows --help must still name a real group and subcommand.
bool helpLineValid(const std::vector<std::string>& rest) {
  if (rest.size() > 2) return false;
  if (rest.empty()) return true;
  if (rest[0].starts_with("-")) return false;
  const Group* g = findGroup(rest[0]);
  if (!g) return false;
  return rest.size() < 2 || hasWord(g->subcommands, rest[1]);
}

int showHelp(platform::Output& out, platform::Output& err, bool json) {
  if (json)
    return emit(out, err, true,
                json::Value::object().add("help", json::Value::string(std::string(usageText()))));
  (void)out.write(usageText());
  return 0;
}

int runModels(const platform::Context& ctx, std::string_view sub, std::span<const std::string> args,
              const config::Public& pub, const platform::Lookup& lookup, platform::Output& out,
              platform::Output& err, bool json) {
  std::string path = "/v1/models";
  if (sub == "describe") path += "/" + args[0];
  auto data = get(ctx, lookup, pub.apiUrl, path);
  if (!data) return fail(out, err, json, data.error());
  auto record = modelResult(sub, *data);
  if (!record) return fail(out, err, json, record.error());
  return emit(out, err, json, *record);
}

}  // namespace

int Run(const platform::Context& ctx, std::span<const std::string> args, platform::Output& out,
        platform::Output& err, const platform::Lookup& lookup, std::string_view version) {
  Parsed p = parse(args);
  const bool json = p.options.json;
  if (p.error) return fail(out, err, json, *p.error);
  const std::vector<std::string>& rest = p.rest;

  if (p.options.version) {
    if (!rest.empty()) return fail(out, err, json, usage());
    auto v = json::Value::object();
    v.add("protocolVersion", json::Value::string(std::string(kProtocolVersion)));
    v.add("version", json::Value::string(std::string(version)));
    return emit(out, err, json, v);
  }

  if (p.options.help || rest.empty()) {
    if (!helpLineValid(rest)) return fail(out, err, json, usage());
    return showHelp(out, err, json);
  }

  if (rest.size() < 2) return fail(out, err, json, usage());
  const Group* group = findGroup(rest[0]);
  const std::string& sub = rest[1];
  if (!group || !hasWord(group->subcommands, sub)) return fail(out, err, json, usage());
  const std::span<const std::string> after = std::span(rest).subspan(2);
  if (!optionsAllowed(group->name, sub, after)) return fail(out, err, json, usage());
  // The group readers check their arguments (and read any "@" files) before any configuration is read;
  // their results are read again by the runner.
  if (group->name == "quotes") {
    if (auto r = quoteArguments(after); !r) return fail(out, err, json, r.error());
  }
  if (group->name == "tasks" && sub == "create") {
    if (auto r = taskCreateArguments(after); !r) return fail(out, err, json, r.error());
  }

  if (group->name == "models") {
    const std::size_t want = sub == "describe" ? 1 : 0;
    if (after.size() != want || (want == 1 && !validModelID(after[0]))) return fail(out, err, json, usage());
  }
  if (group->name == "auth" && !after.empty()) return fail(out, err, json, usage());

  std::string path = p.options.path;
  if (path.empty()) {
    auto def = config::DefaultPath(lookup);
    if (!def) return fail(out, err, json, def.error());
    path = std::move(*def);
  }
  auto cfg = config::Load(path, p.options.pub, lookup);
  if (!cfg) return fail(out, err, json, cfg.error());
  if (auto ok = cfg->Require(group->name); !ok) return fail(out, err, json, ok.error());

  if (group->name == "models") return runModels(ctx, sub, after, *cfg, lookup, out, err, json);
  if (group->name == "auth") return authWiring(ctx, sub, *cfg, lookup, out, err, json);
  if (group->name == "quotes") return runQuotes(ctx, after, *cfg, lookup, out, err, json);
  if (group->name == "tasks") return runTasks(ctx, sub, after, *cfg, lookup, out, err, json);
  return fail(out, err, json, NewError("CAPABILITY_NOT_READY", "该能力尚在实现中，未执行远程操作", false));
}

}  // namespace kelto::command
