#include <array>

#include "command/run.h"

namespace kelto::command {

namespace {

// Membership in these lists is tested as " name " so that only whole option names match.
constexpr std::string_view kGlobalValueOptions =
    " --config --api-url --corvane-url --app-id --qiv-namespace ";
constexpr std::string_view kCommandValueOptions =
    " --model --prompt --budget-points --input --options --size --format --asset --voice --param --file "
    "--key "
    "--quote --idempotency-key --after --limit --timeout --output --expected-generation --generation ";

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
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (listed(kCommandValueOptions, args[i]) || listed(kGlobalValueOptions, args[i])) {
      ++i;
    } else if (args[i] == "--json") {
      json = true;
    }
  }
  return json;
}

}  // namespace

bool listed(std::string_view list, std::string_view name) {
  if (name.empty() || name.find(' ') != std::string_view::npos) return false;
  std::string needle;
  needle.reserve(name.size() + 2);
  needle += ' ';
  needle += name;
  needle += ' ';
  return list.find(needle) != std::string_view::npos;
}

Error usage() {
  return NewError("USAGE_ERROR", "命令或参数无效，请使用 --help 查看用法", false);
}

Parsed parse(std::span<const std::string> args) {
  Parsed p;
  p.options.json = prescanJson(args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (listed(kCommandValueOptions, arg)) {
      if (i + 1 >= args.size()) {
        p.error = usage();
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
    const std::size_t eq = arg.find('=');
    const std::string_view name = std::string_view(arg).substr(0, eq);
    if (std::string* field = globalField(p.options, name)) {
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        value = args[++i];
      } else {
        p.error = usage();
        return p;
      }
      if (value.empty()) {
        p.error = usage();
        return p;
      }
      *field = std::move(value);
      continue;
    }
    p.rest.push_back(arg);
  }
  return p;
}

}  // namespace kelto::command
