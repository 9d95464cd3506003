#include "command/group.h"

#include <algorithm>

#include "command/failure.h"
namespace kelto::command {

Error usage() {
  return failure(Code::UsageError);
}

Result<NoArguments> readNothing(const Arguments&) {
  return NoArguments{};
}

const Option* Subcommand::option(std::string_view optionName) const {
  auto it =
      std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == optionName; });
  return it == options.end() ? nullptr : &*it;
}

const Subcommand* Group::subcommand(std::string_view subcommandName) const {
  auto it = std::find_if(subcommands.begin(), subcommands.end(),
                         [&](const Subcommand& s) { return s.name == subcommandName; });
  return it == subcommands.end() ? nullptr : &*it;
}

bool Arguments::given(std::string_view option) const {
  return std::any_of(given_.begin(), given_.end(), [&](const Given& g) { return g.option == option; });
}

std::size_t Arguments::givenCount() const {
  return static_cast<std::size_t>(std::count_if(subcommand_->options.begin(), subcommand_->options.end(),
                                                [&](const Option& o) { return given(o.name); }));
}

std::string Arguments::value(std::string_view option, std::string_view fallback) const {
  auto it = std::find_if(given_.rbegin(), given_.rend(), [&](const Given& g) { return g.option == option; });
  return std::string(it == given_.rend() ? fallback : it->value);
}

std::vector<std::string> Arguments::values(std::string_view option) const {
  std::vector<std::string> out;
  for (const Given& g : given_) {
    if (g.option == option) out.push_back(g.value);
  }
  return out;
}

Result<Arguments> readArguments(const Subcommand& subcommand, std::span<const std::string> args,
                                Check check) {
  Arguments a(subcommand);
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with('-')) {
      optionsEnded = true;
      a.positionals_.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const Option* option = subcommand.option(std::string_view(arg).substr(0, eq));
    if (option == nullptr) return std::unexpected(usage());
    const bool valueFollows = eq == std::string::npos && option->takesValue();
    if (valueFollows && i + 1 >= args.size()) return std::unexpected(usage());
    if (optionsEnded) {
      // Past the options an option is positional, value and all; only its name was worth checking.
      a.positionals_.push_back(arg);
      if (valueFollows) a.positionals_.push_back(args[++i]);
      continue;
    }
    std::string value = eq != std::string::npos ? arg.substr(eq + 1) : valueFollows ? args[++i] : "";
    a.given_.push_back({option->name, std::move(value)});
  }
  if (check == Check::OptionNames) return a;

  for (const Option& o : subcommand.options) {
    const auto times = std::count_if(a.given_.begin(), a.given_.end(),
                                     [&](const Arguments::Given& g) { return g.option == o.name; });
    if ((times > 1 && !o.repeats) || (times == 0 && o.required)) return std::unexpected(usage());
  }
  if (a.positionals_.size() != subcommand.positionals.size()) return std::unexpected(usage());
  return a;
}

}  // namespace kelto::command
