// A command group's declaration: its subcommands with their options and positional arguments, the
// settings it needs, and how its command lines become a run of its runner. The command table, the
// option checks, the options whose values the global parser leaves alone and the dispatch all read
// these declarations; each group declares itself in its own file and is listed once in groups.cc.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/invocation.h"
#include "contracts/error.h"

namespace kelto::command {

// The USAGE_ERROR every command-line defect reports. Its message never says which argument was wrong;
// its reason does (the option or argument and the rule it broke), for the KELTO_DEBUG line alone.
Error usageError(std::string reason);

// The same with the reason made of its pieces, each text: usage(name, " is required").
template <class... Pieces>
Error usage(const Pieces&... pieces) {
  std::string reason;
  (reason.append(std::string_view(pieces)), ...);
  return usageError(std::move(reason));
}

// What an option's value is. The parser needs only whether there is one; the manual page, the
// completion scripts and the agent tools' schemas read the rest. The value's own rules (a range, a
// form) are the subcommand reader's.
enum class Value {
  None,      // a flag: "--name" alone
  Text,      // any text: an identifier, a key, a prompt, an address
  Integer,   // a decimal integer
  Duration,  // numbers with units, such as "90s" or "1h30m" (see parseDuration)
  File,      // the path of a file to read
  JsonFile,  // "@" and the path of a JSON file to read; the JSON text itself is refused
  Json,      // a JSON text, or "@" and the path of a file holding it
  Output,    // the path of a file to write
};

// Whether a value of this kind names a file, so that completion offers file names for it.
constexpr bool namesFile(Value v) {
  return v == Value::File || v == Value::JsonFile || v == Value::Json || v == Value::Output;
}

// The usage errors of rules several subcommands share, each naming its option.
Error notInteger(std::string_view option);  // not a decimal integer that fits
Error notAtFile(std::string_view option);   // not "@" and a path
Error badKey();                             // --idempotency-key out of its form
Error badVoiceId(std::string_view what);    // "voc_" and 32 lower-case hexadecimal digits

// An argument as a debug line quotes it: printable ASCII only (others as "?"), cut after 60 bytes.
std::string shownArgument(std::string_view arg);

// One option of a subcommand.
struct Option {
  std::string_view name;              // with its two dashes
  Value value = Value::Text;          // Value::None for a flag
  std::string_view placeholder = {};  // the value as the manual page shows it: "<模型ID>", "@<文件>"
  bool repeats = false;               // may be given again (the reader takes the last or every value)
  bool required = false;

  // "--name value" or "--name=value"; otherwise a flag.
  constexpr bool takesValue() const { return value != Value::None; }
};

class Arguments;

// A command line read in full: its runner bound to the subcommand's own record of the arguments,
// waiting for the invocation.
using Prepared = std::function<int(const Invocation&)>;

// What a subcommand row runs: its reader, Result<Record>(const Arguments&), and its runner,
// int(const Invocation&, const Record&), made into one by `runs`. It has no default, so a row that
// names no runner does not compile.
class Runner {
 public:
  using Prepare = Result<Prepared> (*)(const Arguments&);
  constexpr explicit Runner(Prepare fn) : prepare_(fn) {}

  // Reads the checked arguments into the record and binds the runner to it.
  Result<Prepared> prepare(const Arguments& args) const { return prepare_(args); }

 private:
  Prepare prepare_;
};

struct Subcommand {
  std::string_view name;
  // One line, the help text's description of the subcommand's line ("持久任务、结果和费用"); the
  // manual page and the agent tools show it.
  std::string_view summary = {};
  std::span<const Option> options = {};
  std::span<const std::string_view> positionals = {};  // a name each, in order; the count is exact
  // Read in full only once the configuration has loaded and passed the group's media-API check (the
  // sign-in check comes after it); otherwise read in full before any configuration is.
  bool readsAfterConfiguration = false;
  Runner run;  // see `runs`

  const Option* option(std::string_view optionName) const;
};

// The settings a group needs before its runner starts, checked in this order.
enum class Settings {
  MediaApi,           // apiUrl
  SignIn,             // a well-formed appId and corvaneUrl
  MediaApiAndSignIn,  // apiUrl, then the sign-in settings
};

// How much readArguments checks.
enum class Check {
  OptionNames,  // only that every option is one of the subcommand's (the first check of every line)
  All,          // also repeats, the count of positional arguments and required options
};

// The arguments after the subcommand, read against its declaration.
class Arguments {
 public:
  explicit Arguments(const Subcommand& subcommand) : subcommand_(&subcommand) {}

  bool given(std::string_view option) const;
  // How many different options were given.
  std::size_t givenCount() const;
  // The value of the option's last occurrence, or `fallback` when it was not given.
  std::string value(std::string_view option, std::string_view fallback = "") const;
  // Every value of the option, in the order given.
  std::vector<std::string> values(std::string_view option) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend Result<Arguments> readArguments(const Subcommand&, std::span<const std::string>, Check);
  struct Given {
    std::string_view option;
    std::string value;
  };
  const Subcommand* subcommand_;
  std::vector<Given> given_;
  std::vector<std::string> positionals_;
};

// Reads the arguments after the subcommand. Options come first: from the first argument that does not
// begin with "-", everything counts as positional, though an option's name is still checked there. An
// option written without "=" that takes a value takes the next argument, whatever it is. USAGE_ERROR
// for an option the subcommand does not declare, a missing value, and, with Check::All, a repeated
// option that may not repeat, a wrong count of positional arguments or a missing required option.
Result<Arguments> readArguments(const Subcommand& subcommand, std::span<const std::string> args, Check check);

struct Group {
  std::string_view name;
  std::span<const Subcommand> subcommands;
  Settings settings;
  // The group's lines of the help text's command list, each exactly as shown (without its newline):
  // "  tasks create|list|…  持久任务、结果和费用". Each names subcommands of this group, whose summary
  // is the line's description.
  std::span<const std::string_view> help;

  const Subcommand* subcommand(std::string_view subcommandName) const;
};

// A help line's description, what follows its last run of two spaces: a row's summary is written once,
// in its group's help line.
constexpr std::string_view described(std::string_view helpLine) {
  const std::size_t gap = helpLine.rfind("  ");
  return gap == std::string_view::npos ? std::string_view() : helpLine.substr(gap + 2);
}

// The reader's record, read once (before any configuration unless the row reads after it), is what
// the runner receives.
template <auto Read, auto RunRecord>
Result<Prepared> readThenRun(const Arguments& args) {
  auto record = Read(args);
  if (!record) return std::unexpected(std::move(record.error()));
  return Prepared([r = std::move(*record)](const Invocation& inv) { return RunRecord(inv, r); });
}

// A row's runner made of its reader and its runner: `.run = runs<readList, runList>`.
template <auto Read, auto RunRecord>
inline constexpr Runner runs{&readThenRun<Read, RunRecord>};

// The record of a subcommand that reads nothing beyond its declaration's checks.
struct NoArguments {};
Result<NoArguments> readNothing(const Arguments& args);

// The command table (groups.cc), in the order of the help text.
std::span<const Group* const> groups();

// The group of that name; nullptr when there is none.
const Group* findGroup(std::string_view name);

// Whether some subcommand of some group declares `name` as an option that takes a value, so that the
// global parser passes the next argument on as that value, whatever it is.
bool commandValueOption(std::string_view name);

}  // namespace kelto::command
