// The README's claims read against the program: the commands it names are the ones the help lists, and
// the results it says are text for people are text, the others indented JSON.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "json/document.h"

namespace kelto::e2e {
namespace {

std::string readme() {
  return readFile(KELTO_SOURCE_DIR "/README.md");
}

// The README's text from the heading `title` to the next heading of its level.
std::string section(const std::string& text, const std::string& title) {
  const auto start = text.find("\n## " + title + "\n");
  if (start == std::string::npos) return "";
  const auto end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// "group subcommand" for every subcommand the help lists ("  tasks create|list|…  summary").
std::set<std::string> helpCommands(const std::string& help) {
  std::set<std::string> commands;
  std::istringstream lines(help);
  static const std::regex row(R"(^  ([a-z]+) ([a-z|-]+)( |$))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    std::istringstream subs(m[2].str());
    for (std::string sub; std::getline(subs, sub, '|');) commands.insert(m[1].str() + " " + sub);
  }
  return commands;
}

std::set<std::string> groupsOf(const std::set<std::string>& commands) {
  std::set<std::string> groups;
  for (const auto& c : commands) groups.insert(c.substr(0, c.find(' ')));
  return groups;
}

// "group subcommand" for every command a code span of `text` names: `kelto tasks get|wait <id>`,
// `voices prepare …`, for the groups given.
std::set<std::string> namedCommands(const std::string& text, const std::set<std::string>& groups) {
  std::set<std::string> commands;
  static const std::regex span(R"(`(?:kelto )?([a-z]+)\s+([a-z][a-z|-]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it) {
    if (!groups.contains((*it)[1].str())) continue;
    std::istringstream subs((*it)[2].str());
    for (std::string sub; std::getline(subs, sub, '|');) commands.insert((*it)[1].str() + " " + sub);
  }
  return commands;
}

TEST(ReadmeCommands, NamesEveryCommandOfTheHelpAndNoOther) {
  const auto help = kelto({"--help"}, {}, TempDir().path());
  ASSERT_EQ(help.status, 0);
  const auto listed = helpCommands(help.out);
  ASSERT_GT(listed.size(), 20u) << help.out;
  const std::string commands = section(readme(), "Commands");
  ASSERT_FALSE(commands.empty());
  const auto named = namedCommands(commands, groupsOf(listed));
  for (const auto& c : listed) EXPECT_TRUE(named.contains(c)) << "the README does not name " << c;
  for (const auto& c : named) EXPECT_TRUE(listed.contains(c)) << "the help does not list " << c;
  // Every command named anywhere in the README is one the help lists.
  for (const auto& c : namedCommands(readme(), groupsOf(listed))) {
    EXPECT_TRUE(listed.contains(c)) << "the help does not list " << c;
  }
}

// The commands the README says print text without --json.
std::set<std::string> textResults() {
  const std::string output = section(readme(), "Output and exit status");
  const auto start = output.find("<!-- text results");
  const auto end = output.find("Use `--json`", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return namedCommands(output.substr(start, end - start),
                       {"auth", "models", "assets", "quotes", "tasks", "voices"});
}

bool indentedJson(const std::string& out) {
  return json::parse(out).has_value() && out.find("\n  \"") != std::string::npos;
}

class ReadmeOutput : public SandboxSuite {};

TEST_F(ReadmeOutput, ResultsAreTextOrIndentedJsonAsItSays) {
  const auto text = textResults();
  EXPECT_EQ(text, (std::set<std::string>{"voices list", "voices get", "voices create", "voices prepare",
                                         "voices preview", "tasks billing", "quotes create"}));
  startSignedIn();
  struct Case {
    std::vector<std::string> args;
    std::string command;
  };
  const std::vector<Case> cases = {
      {{"voices", "list"}, "voices list"},
      {{"models", "list"}, "models list"},
      {{"models", "describe", "seed-icl-2.0"}, "models describe"},
      {{"auth", "status"}, "auth status"},
      {{"tasks", "list"}, "tasks list"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_EQ(indentedJson(r.out), !text.contains(c.command)) << c.command << ":\n" << r.out;
  }
}

}  // namespace
}  // namespace kelto::e2e
