#include "command/run.h"

#include "command/failure.h"
#include "command/group.h"
#include "command/output.h"
#include "platform/lookup.h"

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

// Prints the failure; under KELTO_DEBUG its reason (which argument broke which rule) goes first, on a
// line of its own on standard error, in the form of the HTTP layer's debug lines.
int failed(const Printer& print, const platform::Lookup& lookup, const Error& error) {
  if (!error.reason.empty() && platform::debugOn(lookup))
    (void)print.err.write("kelto debug: " + error.code + ": " + error.reason + "\n");
  return print.fail(error);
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
  if (p.error) return failed(print, lookup, *p.error);
  const std::vector<std::string>& rest = p.rest;

  if (p.options.version) {
    if (!rest.empty()) return failed(print, lookup, usage("--version takes no command"));
    auto v = json::Value::object();
    v.add("protocolVersion", json::Value::string(std::string(kProtocolVersion)));
    v.add("version", json::Value::string(std::string(version)));
    return print.emit(v);
  }

  if (p.options.help || rest.empty()) {
    if (!helpLineValid(rest))
      return failed(print, lookup, usage("--help names at most a group and one of its subcommands"));
    return showHelp(print);
  }

  if (rest.size() < 2) return failed(print, lookup, usage("a command is a group and a subcommand"));
  const Group* group = findGroup(rest[0]);
  const Subcommand* sub = group ? group->subcommand(rest[1]) : nullptr;
  if (!sub) {
    return failed(print, lookup,
                  group ? usage(shownArgument(rest[1]), " is not a subcommand of ", group->name)
                        : usage(shownArgument(rest[0]), " is not a command group"));
  }
  const std::span<const std::string> after = std::span(rest).subspan(2);
  // The option names are checked before anything else; the whole command line, and any "@" file with
  // it, is read before any configuration is unless the subcommand reads it later.
  const bool early = !sub->readsAfterConfiguration;
  Prepared command;
  if (auto names = readArguments(*sub, after, Check::OptionNames); !names)
    return failed(print, lookup, names.error());
  if (early) {
    auto prepared = prepare(*sub, after);
    if (!prepared) return failed(print, lookup, prepared.error());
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
    if (!prepared) return failed(print, lookup, prepared.error());
    command = std::move(*prepared);
  }
  if (auto ok = requireSignIn(*cfg, *group); !ok) return print.fail(ok.error());

  return command(Invocation{ctx, print, *cfg, lookup, keys});
}

}  // namespace kelto::command
