/*
 * Works in two stages. readOptions only parses text, keeping caps and roots as the strings given;
 * settingsFor then checks those strings against the number format, the file system and the tool
 * table, and builds the Settings. Both stop at the first defect and return its message.
 */
#include "mcp/options.h"

#include <algorithm>

#include "mcp/spending.h"
#include "platform/program.h"

namespace kelto::mcp {

std::expected<Options, std::string> readOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' of a long option: --root=/a=b gives the name --root and the value
    // /a=b. A short form is not split, so -h=1 ends as an unknown argument.
    if (const std::size_t eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // An attached value wins, even an empty one. Otherwise the next argument is consumed whatever
    // it looks like, and advancing i here keeps the loop from reading it as an option.
    const auto take = [&]() -> std::expected<std::string, std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      return args[++i];
    };
    const auto flag = [&](bool& target) -> std::expected<void, std::string> {
      if (value) return std::unexpected(name + " takes no value");
      target = true;
      return {};
    };
    std::expected<void, std::string> ok;
    if (name == "--max-points-per-task" || name == "--max-points-total") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      (name == "--max-points-total" ? o.maxTotal : o.maxPerTask) = *v;
    } else if (name == "--root") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      o.roots.push_back(*v);
    } else if (name == "--tools") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      std::vector<std::string> names;
      std::size_t start = 0;
      // Empty pieces are dropped: "a,,b," gives a and b. A list with no names left is still set,
      // and settingsFor then keeps no tool at all.
      for (;;) {
        const std::size_t comma = v->find(',', start);
        std::string one = v->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) names.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      o.tools = std::move(names);
    } else if (name == "--read-only") {
      ok = flag(o.readOnly);
    } else if (name == "--help" || name == "-h") {
      ok = flag(o.help);
    } else if (name == "--version") {
      ok = flag(o.version);
    } else {
      return std::unexpected("unknown argument " + name);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return o;
}

std::expected<Settings, std::string> settingsFor(const Options& o, const platform::Lookup& lookup) {
  Settings s;
  if (o.maxPerTask) {
    s.maxPerTask = readCap(*o.maxPerTask);
    if (!s.maxPerTask) return std::unexpected("--max-points-per-task must be a number of points");
  }
  if (o.maxTotal) {
    s.maxTotal = readCap(*o.maxTotal);
    if (!s.maxTotal) return std::unexpected("--max-points-total must be a number of points");
  }
  for (const std::string& root : o.roots) {
    auto resolved = platform::resolvedPath(root);
    if (!resolved) return std::unexpected("--root " + root + " is not a directory that exists");
    // The path is known to resolve by now; this check is what refuses an existing root that is,
    // say, a regular file.
    auto st = platform::fileStatus(*resolved, platform::FinalLink::Follow);
    if (!st || st->type != platform::FileType::Directory)
      return std::unexpected("--root " + root + " is not a directory");
    s.roots.push_back(*resolved);
  }
  std::vector<Tool> all = allTools();
  if (o.tools) {
    // Names are checked against the full table, before the read-only filter, so naming a tool that
    // --read-only hides is not an error; it is just left out.
    for (const std::string& name : *o.tools) {
      if (std::none_of(all.begin(), all.end(), [&](const Tool& t) { return t.name == name; })) {
        return std::unexpected("--tools names no tool " + name);
      }
    }
  }
  for (Tool& t : all) {
    if (o.readOnly && !t.safe()) continue;
    if (o.tools && std::find(o.tools->begin(), o.tools->end(), t.name) == o.tools->end()) continue;
    s.tools.push_back(std::move(t));
  }
  auto config = platform::userConfigDir(lookup);
  if (!config)
    return std::unexpected("no configuration directory (set HOME or " +
                           std::string(platform::configDirVariable()) + ")");
  const std::string state = platform::joinPath(platform::joinPath(*config, "kelto"), "mcp");
  s.quoteDir = platform::joinPath(state, "quotes");
  s.tempDir = platform::joinPath(state, "staging");
  return s;
}

}  // namespace kelto::mcp
