/*
 * Splits a raw command line into global options and the arguments left for the group. The main
 * pass fills the option fields through globalField and copies what it does not recognise to rest
 * in its original order. It stops at the first error, which is why the output form is settled by a
 * separate pass before it.
 */
#include "command/run.h"

namespace kelto::command {

namespace {

constexpr Option kGlobalOptions[] = {
    {.name = "--help", .value = Value::None},
    {.name = "-h", .value = Value::None},
    {.name = "--version", .value = Value::None},
    {.name = "--json", .value = Value::None},
    {.name = "--config", .value = Value::File, .placeholder = "<path>"},
    {.name = "--api-url", .placeholder = "<url>"},
    {.name = "--corvane-url", .placeholder = "<url>"},
    {.name = "--app-id", .placeholder = "<id>"},
    {.name = "--qiv-namespace", .placeholder = "<namespace>"},
};

// The field a global value option fills; nullptr for any other argument.
std::string* globalField(Options& o, std::string_view name) {
  if (name == "--config") return &o.path;
  if (name == "--api-url") return &o.pub.apiUrl;
  if (name == "--corvane-url") return &o.pub.corvaneUrl;
  if (name == "--app-id") return &o.pub.appId;
  if (name == "--qiv-namespace") return &o.pub.qivNamespace;
  return nullptr;
}

// Finds --json before the main pass, so that even an early failure is printed in the asked-for form.
bool prescanJson(std::span<const std::string> args) {
  Options scratch;  // only which names have a field matters here
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (commandValueOption(args[i]) || globalField(scratch, args[i]) != nullptr) {
      // Steps over the value, so in `--prompt --json` the second word is the prompt's text and not
      // the flag.
      ++i;
    } else if (args[i] == "--json") {
      json = true;
    }
  }
  return json;
}

}  // namespace

std::span<const Option> globalOptions() {
  return kGlobalOptions;
}

Parsed parse(std::span<const std::string> args) {
  Parsed p;
  p.options.json = prescanJson(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the global flags, so `--prompt -h` hands "-h" on as text and does not ask for
    // help.
    if (commandValueOption(arg)) {
      if (i + 1 >= args.size()) {
        p.error = usage(arg, " takes a value and none follows");
        return p;
      }
      p.rest.push_back(arg);
      p.rest.push_back(args[++i]);
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      p.options.help = true;
      continue;
    }
    if (arg == "--json") {
      p.options.json = true;
      continue;
    }
    if (arg == "--version") {
      p.options.version = true;
      continue;
    }
    // The first '=' splits, so a value may hold more of them. Without one, eq is npos and name is
    // the whole argument.
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    if (std::string* field = globalField(p.options, name)) {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        value = args[++i];
      } else {
        p.error = usage(name, " takes a value and none follows (a value may not begin with \"--\")");
        return p;
      }
      if (value.empty()) {
        p.error = usage(name, " may not be empty");
        return p;
      }
      *field = std::move(value);
      continue;
    }
    // Unknown names and forms such as "--model=x" end up here too, and are judged when the
    // subcommand reads its arguments.
    p.rest.push_back(arg);
  }
  return p;
}

}  // namespace kelto::command
