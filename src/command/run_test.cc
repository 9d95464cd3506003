#include "command/run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "command/fakes.h"
#include "command/group.h"
#include "config/config.h"

namespace kelto::command {
namespace {

using fakes::Capture;
using fakes::Outcome;

Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
            bool brokenOut = false) {
  return fakes::runLine({.args = std::move(args), .env = std::move(env), .brokenOut = brokenOut});
}

const std::string kUsageLine = "USAGE_ERROR: 命令或参数无效，请使用 --help 查看用法\n";

TEST(Run, UsageTextIsExact) {
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"auth", "--help"}, {"-h", "auth", "login"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usageText());
    EXPECT_EQ(o.err, "");
  }
}

// The help text is a literal and the command table is declared group by group: every subcommand the
// help's command lines name must be declared, and every declared one named there.
TEST(Run, HelpNamesTheDeclaredSubcommands) {
  std::map<std::string, std::set<std::string>> helped, declared;
  std::istringstream lines{std::string(usageText())};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ") || line.starts_with("  -")) continue;
    std::istringstream words(line);
    std::string group, subcommands;
    words >> group >> subcommands;  // "tasks" "create|list|get|…"
    std::istringstream names(subcommands);
    for (std::string name; std::getline(names, name, '|');) helped[group].insert(name);
  }
  for (const Group* g : groups()) {
    for (const Subcommand& s : g->subcommands) declared[std::string(g->name)].insert(std::string(s.name));
  }
  EXPECT_EQ(helped, declared);
}

// Each subcommand's summary is the description of the help line that names it, and every option that
// takes a value shows a placeholder for it (a flag none), so the manual page and the agent tools say
// what the help says.
TEST(Run, SummariesAndPlaceholdersAreTheHelps) {
  std::map<std::string, std::string> helped;  // "group subcommand" -> the line's description
  std::istringstream lines{std::string(usageText())};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ") || line.starts_with("  -")) continue;
    // "  models list|describe <id>      模型目录及参数说明": the description follows two spaces.
    const std::size_t gap = line.find("  ", 2);
    const std::string description = line.substr(line.find_first_not_of(' ', gap));
    std::istringstream words(line.substr(0, gap));
    std::string group, subcommands;
    words >> group >> subcommands;
    std::istringstream names(subcommands);
    for (std::string name; std::getline(names, name, '|');) helped[group + " " + name] = description;
  }
  const auto placeholderFits = [](const Option& o) {
    return o.takesValue() != o.placeholder.empty() && o.placeholder.find(' ') == std::string_view::npos;
  };
  for (const Group* g : groups()) {
    for (const Subcommand& s : g->subcommands) {
      const std::string name = std::string(g->name) + " " + std::string(s.name);
      EXPECT_EQ(s.summary, helped[name]) << name;
      for (const Option& o : s.options) EXPECT_TRUE(placeholderFits(o)) << name << " " << o.name;
    }
  }
  for (const Option& o : globalOptions()) EXPECT_TRUE(placeholderFits(o)) << o.name;
}

// The global options are listed once, for the completion scripts and the manual page: the list must be
// what the help text shows and what the parser reads.
TEST(Run, GlobalOptionsAreTheHelpsAndTheParsers) {
  std::set<std::string> helped, listed;
  std::istringstream lines{std::string(usageText())};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    std::istringstream words(line);
    for (std::string word; words >> word && word.starts_with('-');) {
      if (word.ends_with(',')) word.pop_back();
      helped.insert(word);  // "--help," "-h" "帮助…", "--config" "<path>" …
    }
  }
  for (const Option& o : globalOptions()) {
    listed.insert(std::string(o.name));
    // A flag leaves the next word to the command; an option that takes a value takes it.
    const std::vector<std::string> args{std::string(o.name), "value"};
    const Parsed p = parse(args);
    EXPECT_FALSE(p.error.has_value()) << o.name;
    EXPECT_EQ(p.rest, o.takesValue() ? std::vector<std::string>{} : std::vector<std::string>{"value"})
        << o.name;
  }
  EXPECT_EQ(helped, listed);
}

// Under KELTO_DEBUG a usage error's stderr starts with one line naming the argument and the rule it
// broke; the failure itself is printed as always, and without the switch nothing is added.
TEST(Run, UsageErrorsNameTheirReasonUnderDebug) {
  const std::string key(16, 'k');
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"tasks"}, "a command is a group and a subcommand"},
      {{"tasks", "whoami"}, "whoami is not a subcommand of tasks"},
      {{"nope", "x"}, "nope is not a command group"},
      {{"tasks", "get", "--bad\x01", "t"}, "--bad? is not an option of get"},
      {{"tasks", "wait", "--timeout", "0s", "t"},
       "--timeout is a duration from 1s to 24h, such as 90s or 1h30m"},
      {{"tasks", "create", "--quote", "quo_x", "--idempotency-key", "short"},
       "--idempotency-key is 16 to 128 of A-Z a-z 0-9 _ . : -"},
      {{"tasks", "create", "--idempotency-key", key},
       "tasks create takes exactly one of --quote and --input"},
      {{"tasks", "get", "t", "--json-ish"}, "--json-ish is not an option of get"},
      {{"assets", "download", "a"}, "--output is required"},
      {{"voices", "get", "v", "--x=1"}, "--x is not an option of get"},
      {{"voices", "list", "--limit", "101"}, "--limit is from 1 to 100"},
      {{"voices", "get", "voc_1"}, "the voice is not a voice id (voc_ and 32 lower-case hexadecimal digits)"},
      {{"voices", "preview", "v", "--generation", "1"},
       "preview takes 1 positional argument(s), 3 given (options come before positional arguments)"},
      {{"quotes", "create", "--model", "m", "--model", "n"}, "--model may be given only once"},
      {{"quotes", "create", "--model", "m", "--prompt", "p", "--budget-points", "1", "--param", "=1"},
       "--param is <name>=<value>, a name of 1 to 100 bytes"},
      {{"models", "describe", ".."}, "the model id is 1 to 200 of A-Z a-z 0-9 - . _, and neither . nor .."},
      {{"--version", "auth"}, "--version takes no command"},
      {{"auth", "login", "--api-url="}, "--api-url may not be empty"},
  };
  // A configured media API, for the subcommands read after it (tasks wait, assets download).
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", "/nonexistent"},
                                            {"KELTO_API_URL", "https://api.invalid"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, env).err, kUsageLine) << c.reason;
    env["KELTO_DEBUG"] = "0";
    EXPECT_EQ(run(c.args, env).err, kUsageLine) << c.reason;
    env["KELTO_DEBUG"] = "1";
    const auto debug = run(c.args, env);
    EXPECT_EQ(debug.status, 1);
    EXPECT_EQ(debug.err, "kelto debug: USAGE_ERROR: " + c.reason + "\n" + kUsageLine);
    env.erase("KELTO_DEBUG");
  }
  // With --json the envelope stays on standard output, unchanged.
  auto json = run({"tasks", "--json"}, {{"KELTO_DEBUG", "1"}});
  EXPECT_EQ(json.out, run({"tasks", "--json"}).out);
  EXPECT_EQ(json.err, "kelto debug: USAGE_ERROR: a command is a group and a subcommand\n");
}

TEST(Run, HelpAsJsonAndFailedHelpWriteStillSucceeds) {
  auto o = run({"--json"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("{\"data\":{\"help\":\"kelto — 为外部 Agent"));
  EXPECT_TRUE(o.out.ends_with("\"}}\n"));
  EXPECT_NE(o.out.find("\\u003c命令\\u003e"), std::string::npos);
  EXPECT_EQ(run({"--help"}, {}, true).status, 0);
  EXPECT_EQ(run({"--version"}, {}, true).status, 1);
}

TEST(Run, Version) {
  const std::string version(kVersion);
  auto o = run({"--version", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\n  \"protocolVersion\": \"1\",\n  \"version\": \"" + version + "\"\n}\n");
  o = run({"--json", "--version"});
  EXPECT_EQ(o.out, "{\"data\":{\"protocolVersion\":\"1\",\"version\":\"" + version + "\"}}\n");
}

TEST(Run, FailureForms) {
  auto o = run({"auth"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kUsageLine);
  o = run({"auth", "--json"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "{\"error\":{\"code\":\"USAGE_ERROR\",\"message\":\"命令或参数无效，请使用 --help 查看用法\","
            "\"retryable\":false}}\n");
  EXPECT_EQ(o.err, "");
}

TEST(Run, Grammar) {
  struct Case {
    std::vector<std::string> args;
    bool passes;  // reaches the configuration step
  };
  const std::string longId(201, 'a');
  const std::vector<Case> cases = {
      {{"--version", "auth"}, false},
      {{"auth", "whoami"}, false},
      {{"foo", "--help"}, false},
      {{"auth", "--help", "x", "y"}, false},
      {{"auth", ""}, false},
      {{"auth", "login", "extra"}, false},
      {{"auth", "login", "--force"}, false},
      {{"--config"}, false},
      {{"--api-url="}, false},
      {{"--app-id", "--json", "auth", "status"}, false},
      {{"--app-id", "-", "auth", "status"}, true},
      {{"auth", "status", "--app-id", "X"}, true},
      {{"auth", "status", "--app-id=X", "--app-id", "Y"}, true},
      {{"--model", "m", "quotes", "create"}, false},
      {{"tasks", "create", "--timeout", "5"}, false},
      {{"tasks", "wait", "--timeout=5", "-x"}, false},
      {{"tasks", "list", "--after", "-x"}, true},     // a value may begin with "-"
      {{"tasks", "wait", "--timeout", "-x"}, true},   // its value is read after the configuration
      {{"tasks", "create", "--quote", "-x"}, false},  // create's line is read in full before it
      {{"tasks", "get", "--limit", "1"}, false},
      {{"tasks", "lists"}, false},
      {{"assets", "download", "--overwrite", "--output", "f", "ID"}, true},
      {{"quotes", "create", "--model", "m", "--prompt", "p", "--budget-points", "1"}, true},
      {{"models", "describe", ".."}, false},
      {{"models", "describe", "."}, false},
      {{"models", "describe", "a/b"}, false},
      {{"models", "describe", longId}, false},
      {{"models", "describe", std::string(200, 'a')}, true},
      {{"models", "describe", "abc-1.2_X"}, true},
      {{"models", "describe"}, false},
      {{"models", "list", "x"}, false},
      {{"models", "list", "-v"}, false},
      {{"models", "list"}, true},
      {{"--json=1", "models", "list"}, false},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    EXPECT_EQ(o.status, 1) << line;
    if (c.passes) {
      EXPECT_THAT(o.err, fakes::stoppedAtConfiguration()) << line;
    } else {
      EXPECT_EQ(o.err, kUsageLine) << line;
    }
  }
}

TEST(Run, JsonFlagFoundBeforeTheFailingArgument) {
  // --json after --config is taken as its value by the pre-scan: the failure prints as text.
  EXPECT_EQ(run({"--config", "--json", "auth", "status"}).err, kUsageLine);
  // A value option's value is never read as --json.
  auto o = run({"quotes", "create", "--model", "--json"});
  EXPECT_EQ(o.out, "");
  o = run({"--json", "auth", "login", "extra"});
  EXPECT_TRUE(o.out.starts_with("{\"error\":{\"code\":\"USAGE_ERROR\""));
}

TEST(Run, ConfigurationChecksPerGroup) {
  std::map<std::string, std::string> env = {{"HOME", "/nonexistent-kelto-home"}};
  EXPECT_EQ(run({"models", "list"}, env).err, "CONFIG_MISSING: 请设置 KELTO_API_URL\n");
  EXPECT_EQ(run({"auth", "status"}, env).err, "CONFIG_MISSING: 请设置 KELTO_APP_ID, KELTO_CORVANE_URL\n");
  env["KELTO_APP_ID"] = "a.b";
  EXPECT_EQ(run({"auth", "status"}, env).err, "CONFIG_INVALID: KELTO_APP_ID 的格式无效\n");
  env["KELTO_APP_ID"] = "app";
  env["KELTO_API_URL"] = "http://example.com";
  EXPECT_EQ(
      run({"tasks", "list"}, env).err,
      "CONFIG_INVALID: 服务地址必须为 HTTPS；本机回环地址可使用 HTTP，且不能包含凭证、查询或 fragment\n");
  env["KELTO_API_URL"] = "https://example.com";
  // The group's runner signs in, which needs the Corvane settings too.
  EXPECT_EQ(run({"tasks", "list"}, env).err, "CONFIG_MISSING: 请设置 KELTO_CORVANE_URL\n");
}

}  // namespace
}  // namespace kelto::command
