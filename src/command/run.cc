#include "command/run.h"

#include "command/failure.h"
#include "command/group.h"
#include "command/output.h"

namespace kelto::command {

namespace {

// The help request check: what follows --help must still name a real group and subcommand.
bool helpLineValid(const std::vector<std::string>& rest) {
  if (rest.size() > 2) return false;
  if (rest.empty()) return true;
  if (rest[0].starts_with("-")) return false;
  const Group* g = findGroup(rest[0]);
  if (!g) return false;
  return rest.size() < 2 || g->subcommand(rest[1]) != nullptr;
}

int showHelp(const Printer& print) {
  if (print.json)
    return print.emit(json::Value::object().add("help", json::Value::string(std::string(usageText()))));
  (void)print.out.write(usageText());
  return 0;
}

Status requireMediaApi(const config::Public& cfg, const Group& group) {
  if (group.settings == Settings::SignIn) return {};
  return cfg.Require(config::Need::MediaApi);
}

Status requireSignIn(const config::Public& cfg, const Group& group) {
  if (group.settings == Settings::MediaApi) return {};
  return cfg.Require(config::Need::SignIn);
}

// Checks the subcommand's arguments in full and reads them into its record.
Result<Prepared> prepare(const Subcommand& sub, std::span<const std::string> args) {
  auto arguments = readArguments(sub, args, Check::All);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  return sub.run.prepare(*arguments);
}

}  // namespace

int Run(const platform::Context& ctx, std::span<const std::string> args, platform::Output& out,
        platform::Output& err, const platform::Lookup& lookup, std::string_view version,
        const KeyringSource& keys) {
  Parsed p = parse(args);
  const Printer print{out, err, p.options.json};
  if (p.error) return print.fail(*p.error);
  const std::vector<std::string>& rest = p.rest;

  if (p.options.version) {
    if (!rest.empty()) return print.fail(usage());
    auto v = json::Value::object();
    v.add("protocolVersion", json::Value::string(std::string(kProtocolVersion)));
    v.add("version", json::Value::string(std::string(version)));
    return print.emit(v);
  }

  if (p.options.help || rest.empty()) {
    if (!helpLineValid(rest)) return print.fail(usage());
    return showHelp(print);
  }

  if (rest.size() < 2) return print.fail(usage());
  const Group* group = findGroup(rest[0]);
  const Subcommand* sub = group ? group->subcommand(rest[1]) : nullptr;
  if (!sub) return print.fail(usage());
  const std::span<const std::string> after = std::span(rest).subspan(2);
  // The option names are checked before anything else; the whole command line, and any "@" file with
  // it, is read before any configuration is unless the subcommand reads it later.
  const bool early = !sub->readsAfterConfiguration;
  Prepared command;
  if (auto names = readArguments(*sub, after, Check::OptionNames); !names) return print.fail(names.error());
  if (early) {
    auto prepared = prepare(*sub, after);
    if (!prepared) return print.fail(prepared.error());
    command = std::move(*prepared);
  }

  std::string path = p.options.path;
  if (path.empty()) {
    auto def = config::DefaultPath(lookup);
    if (!def) return print.fail(def.error());
    path = std::move(*def);
  }
  auto cfg = config::Load(path, p.options.pub, lookup);
  if (!cfg) return print.fail(cfg.error());
  if (auto ok = requireMediaApi(*cfg, *group); !ok) return print.fail(ok.error());
  if (!early) {
    auto prepared = prepare(*sub, after);
    if (!prepared) return print.fail(prepared.error());
    command = std::move(*prepared);
  }
  if (auto ok = requireSignIn(*cfg, *group); !ok) return print.fail(ok.error());

  return command(Invocation{ctx, print, *cfg, lookup, keys});
}

}  // namespace kelto::command
