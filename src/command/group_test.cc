/*
 * Checks how readArguments splits a subcommand's arguments into options and positionals, and which
 * names commandValueOption reports as taking a value. Two tests feed tables of argument lists
 * through subcommands declared here: the first asks for the check of option names, the second runs
 * each list under both check levels to show what the full one adds. The last test reads the real
 * command table, so its results depend on what the groups declare.
 */
#include "command/group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::command {
namespace {

// Fills the run field of the two subcommands below; the tests call readArguments directly and do
// not run it.
int runNothing(const Invocation&, const NoArguments&) {
  return 0;
}
constexpr Runner kNothing = runs<readNothing, runNothing>;

// Both value options may repeat, so one list can show that value() gives the last occurrence while
// values() keeps them in order.
constexpr Option kOptions[] = {
    {.name = "--one", .repeats = true},
    {.name = "--many", .repeats = true},
    {.name = "--flag", .value = Value::None},
};
constexpr Subcommand kReading = {.name = "read", .options = kOptions, .run = kNothing};

TEST(ReadArguments, OptionsUpToTheFirstPositional) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string one;                // last value of --one
    std::vector<std::string> many;  // values of --many
    std::vector<std::string> positionals;
  } cases[] = {
      {{}, true, "default", {}, {}},
      {{"--one", "a", "--many", "x", "--many=y", "p", "q"}, true, "a", {"x", "y"}, {"p", "q"}},
      {{"--one=a=b", "--one", "c"}, true, "c", {}, {}},  // the last one wins
      {{"--one", "--many", "--many", "-"}, true, "--many", {"-"}, {}},
      {{"--one="}, true, "", {}, {}},
      {{"--flag", "p"}, true, "default", {}, {"p"}},  // a flag takes no value
      {{"p", "--one", "a"}, true, "default", {}, {"p", "--one", "a"}},
      // Past the options a name is still checked.
      {{"p", "--other", "a"}, false, "", {}, {}},
      // "-" and "--" are names no subcommand declares.
      {{"-", "--one", "a"}, false, "", {}, {}},
      {{"--", "--one", "a"}, false, "", {}, {}},
      {{"--one"}, false, "", {}, {}},
      {{"--other", "a"}, false, "", {}, {}},
      {{"-one", "a"}, false, "", {}, {}},
      {{"---one", "a"}, false, "", {}, {}},
      {{"--=a"}, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto a = readArguments(kReading, c.args, Check::OptionNames);
    ASSERT_EQ(a.has_value(), c.ok) << ::testing::PrintToString(c.args);
    // A refused list leaves an error and no arguments in a, so the loop must move on before the
    // reads through a-> below.
    if (!c.ok) {
      EXPECT_EQ(a.error().code, "USAGE_ERROR");
      continue;
    }
    EXPECT_EQ(a->value("--one", "default"), c.one) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a->values("--many"), c.many) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a->positionals(), c.positionals) << ::testing::PrintToString(c.args);
    // "default" doubles as the mark of an absent --one, so no row may pass that word as its value.
    // The row "--one=" expects an empty value that still counts as given.
    EXPECT_EQ(a->given("--one"), c.one != "default");
    // Names are counted, not occurrences: --one once and --many twice make 2.
    EXPECT_EQ(a->givenCount(),
              (c.one != "default" ? 1u : 0u) + (c.many.empty() ? 0u : 1u) + (a->given("--flag") ? 1u : 0u));
  }
}

// None of these sets repeats, so a second --once or --need is refused under Check::All.
constexpr Option kChecked[] = {
    {.name = "--once"},
    {.name = "--need", .required = true},
    {.name = "--flag", .value = Value::None},
};
constexpr std::string_view kOnePositional[] = {"<id>"};
constexpr Subcommand kCheckedSubcommand = {
    .name = "check", .options = kChecked, .positionals = kOnePositional, .run = kNothing};

TEST(ReadArguments, RepeatsCountAndRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--need", "x", "p"}, true},
      {{"--need=x", "--once", "1", "--flag", "p"}, true},
      {{"--need", "x"}, false},                      // no positional
      {{"--need", "x", "p", "q"}, false},            // two
      {{"--need", "x", "p", "--once", "1"}, false},  // an option past the positional counts as one
      {{"p"}, false},                                // --need missing
      {{"--need", "x", "--once", "1", "--once=2", "p"}, false},  // --once repeated
      {{"--need", "x", "--need", "y", "p"}, false},
  };
  for (const auto& c : cases) {
    auto a = readArguments(kCheckedSubcommand, c.args, Check::All);
    EXPECT_EQ(a.has_value(), c.ok) << ::testing::PrintToString(c.args);
    // Checking option names only lets every one of these through.
    EXPECT_TRUE(readArguments(kCheckedSubcommand, c.args, Check::OptionNames))
        << ::testing::PrintToString(c.args);
  }
}

TEST(CommandTable, ValueOptionsAreThoseDeclared) {
  EXPECT_TRUE(commandValueOption("--model"));
  EXPECT_TRUE(commandValueOption("--expected-generation"));
  EXPECT_FALSE(commandValueOption("--overwrite"));  // the one flag
  // The "=" form must not match: parse takes the argument after a match as its value, and here the
  // value is already inside.
  EXPECT_FALSE(commandValueOption("--model=x"));
  EXPECT_FALSE(commandValueOption("--json"));
  EXPECT_FALSE(commandValueOption("--config"));  // global, not a command option
  EXPECT_FALSE(commandValueOption(""));
}

}  // namespace
}  // namespace kelto::command
