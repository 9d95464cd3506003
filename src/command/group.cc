/*
 * Looks up subcommands and options in their declarations and turns the raw arguments after a
 * subcommand into an Arguments record or a usage error. readArguments first walks the arguments
 * once, sorting them into given options and positionals, then compares the totals with the
 * declaration. The accessors afterwards search that record by option name, and the small error
 * builders supply the reasons.
 */
#include "command/group.h"

#include <algorithm>

#include "command/failure.h"
namespace kelto::command {

Error usageError(std::string reason) {
  Error e = failure(Code::UsageError);
  e.reason = std::move(reason);
  return e;
}

// The pieces are joined without a separator, so each continuation text must begin with its own
// space.
Error notInteger(std::string_view option) {
  return usage(option, " is not a decimal integer in range");
}

Error notAtFile(std::string_view option) {
  return usage(option, " is \"@\" and a file's path");
}

Error badKey() {
  return usage("--idempotency-key is 16 to 128 of A-Z a-z 0-9 _ . : -");
}

Error badVoiceId(std::string_view what) {
  return usage(what, " is not a voice id (voc_ and 32 lower-case hexadecimal digits)");
}

std::string shownArgument(std::string_view arg) {
  constexpr std::size_t kMost = 60;
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes becomes several question marks.
  for (char c : arg.substr(0, kMost)) out += c >= 0x20 && c < 0x7F ? c : '?';
  if (arg.size() > kMost) out += "...";
  return out;
}

Result<NoArguments> readNothing(const Arguments&) {
  return NoArguments{};
}

// The result points into the declaration's own table and is valid only as long as that table is.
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

// Counts declared options, not occurrences: an option given twice adds one.
std::size_t Arguments::givenCount() const {
  return static_cast<std::size_t>(std::count_if(subcommand_->options.begin(), subcommand_->options.end(),
                                                [&](const Option& o) { return given(o.name); }));
}

// Searches from the back so that the last occurrence wins. The fallback is for an absent option
// only: "--name=" yields an empty string.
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
    // Only the first "=" separates, so "--name=a=b" has the value "a=b". Without one, substr takes
    // the whole argument as the name.
    const std::size_t eq = arg.find('=');
    const Option* option = subcommand.option(std::string_view(arg).substr(0, eq));
    if (option == nullptr) {
      return std::unexpected(
          usage(shownArgument(arg.substr(0, eq)), " is not an option of ", subcommand.name));
    }
    const bool valueFollows = eq == std::string::npos && option->takesValue();
    // This check keeps both later uses of args[++i] within range.
    if (valueFollows && i + 1 >= args.size())
      return std::unexpected(usage(option->name, " takes a value and none follows"));
    if (optionsEnded) {
      // Past the options an option is positional, value and all; only its name was worth checking.
      a.positionals_.push_back(arg);
      // Taking the value along keeps it from being checked as an option name on the next turn.
      if (valueFollows) a.positionals_.push_back(args[++i]);
      continue;
    }
    std::string value = eq != std::string::npos ? arg.substr(eq + 1) : valueFollows ? args[++i] : "";
    // Stores the declaration's name, not the caller's text, so the view does not depend on the
    // arguments' lifetime.
    a.given_.push_back({option->name, std::move(value)});
  }
  if (check == Check::OptionNames) return a;

  // Goes in declaration order, so with several defects the earliest declared option is reported,
  // and before a wrong positional count.
  for (const Option& o : subcommand.options) {
    const auto times = std::count_if(a.given_.begin(), a.given_.end(),
                                     [&](const Arguments::Given& g) { return g.option == o.name; });
    if (times > 1 && !o.repeats) return std::unexpected(usage(o.name, " may be given only once"));
    if (times == 0 && o.required) return std::unexpected(usage(o.name, " is required"));
  }
  if (a.positionals_.size() != subcommand.positionals.size()) {
    // A positional can begin with "-" only if it came after the first plain one. For a subcommand
    // with one positional, "id --name x" counts three and earns the hint about order.
    const bool late = std::any_of(a.positionals_.begin(), a.positionals_.end(),
                                  [](const std::string& p) { return p.starts_with('-'); });
    return std::unexpected(usage(subcommand.name, " takes ", std::to_string(subcommand.positionals.size()),
                                 " positional argument(s), ", std::to_string(a.positionals_.size()), " given",
                                 late ? " (options come before positional arguments)" : ""));
  }
  return a;
}

}  // namespace kelto::command
