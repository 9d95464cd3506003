/*
 * Checks that the tool table mirrors the command table, that chosen tools carry the right role and
 * flags, that JSON arguments turn into the expected command line, and that one tool's schema has
 * the right shape. Each test builds its own table with allTools() and picks tools out of it by
 * name. The command-line cases pass through file checks that look only at a path's text, so the
 * paths need not exist and no child is run.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/document.h"

namespace kelto::mcp {
namespace {

// The reference points into `tools`, so it is valid only while that vector lives unchanged;
// callers keep the vector in a local.
const Tool& tool(const std::vector<Tool>& tools, std::string_view name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
  EXPECT_NE(it, tools.end()) << name;
  return *it;
}

TEST(Tools, EverySubcommandOfTheTableIsOneToolInItsOrder) {
  const auto tools = allTools();
  // Runs on across groups, so the tools are compared with the subcommands of all groups laid end
  // to end.
  std::size_t i = 0;
  for (const command::Group* g : command::groups()) {
    for (const command::Subcommand& s : g->subcommands) {
      ASSERT_LT(i, tools.size());
      // Compares addresses: a tool must point at the table's own entry, and an equal copy would
      // fail.
      EXPECT_EQ(tools[i].subcommand, &s);
      EXPECT_TRUE(tools[i].name.starts_with(std::string(g->name) + "_")) << tools[i].name;
      EXPECT_EQ(tools[i].name.find('-'), std::string::npos) << tools[i].name;
      ++i;
    }
  }
  // The loop shows only that there are enough tools; this catches surplus ones at the end.
  EXPECT_EQ(i, tools.size());
}

TEST(Tools, MoneyMovesOnlyThroughAQuoteIdAndTheListingsFollowTheRoles) {
  const auto tools = allTools();
  for (std::string_view name : {"tasks_create", "voices_train", "voices_retrain"}) {
    const Tool& t = tool(tools, name);
    EXPECT_EQ(t.role, Role::Paid) << name;
    ASSERT_NE(t.param(kQuoteMember), nullptr) << name;
    EXPECT_TRUE(t.param(kQuoteMember)->required);
    // The key is derived from the quote when the model gives none.
    ASSERT_NE(t.param("idempotency_key"), nullptr) << name;
    EXPECT_FALSE(t.param("idempotency_key")->required) << name;
    // The quote's contents are never the model's: no document member, no --quote.
    for (const Param& p : t.params) {
      EXPECT_NE(p.kind, ValueKind::JsonFile) << name << " " << p.name;
      // A positional argument has no option, so the null test must come before the name is read.
      EXPECT_TRUE(p.option == nullptr || p.option->name != "--quote") << name;
    }
    // safe() is true for anything marked readOnly, whatever its role, so this also shows that no
    // paid tool here is marked read-only.
    EXPECT_FALSE(t.safe()) << name;
  }
  EXPECT_EQ(tool(tools, "quotes_create").role, Role::MakesQuote);
  EXPECT_EQ(tool(tools, "voices_training_quote").role, Role::MakesQuote);
  EXPECT_EQ(tool(tools, "tasks_wait").role, Role::Wait);
  EXPECT_EQ(tool(tools, "auth_login").role, Role::Login);
  EXPECT_EQ(tool(tools, "assets_download").role, Role::Download);
  for (std::string_view unsafe : {"assets_delete", "tasks_cancel", "assets_abort", "auth_logout",
                                  "auth_login", "assets_upload", "assets_resume"}) {
    // For safe() to be false, readOnly must be off and at least one of destructive, uploads,
    // changesSignIn or the Paid role must hold.
    EXPECT_FALSE(tool(tools, unsafe).safe()) << unsafe;
  }
  for (std::string_view safe :
       {"models_list", "tasks_get", "tasks_billing", "voices_preview", "auth_status"}) {
    // Stronger than asking for safe(), which can also be true for a tool that is not read-only.
    EXPECT_TRUE(tool(tools, safe).readOnly) << safe;
  }
}

// A file check that lets everything below /ok through and stages documents at a fixed name.
Files testFiles(std::vector<std::string>& staged) {
  Files f;
  const auto check = [](const std::string& p) -> Result<std::string> {
    if (!p.starts_with("/ok/")) return std::unexpected(Error{"PATH_OUTSIDE_ROOTS", "", "", false});
    return p;
  };
  f.readable = check;
  f.writable = check;
  // Holds a reference to the caller's vector, which must outlive the returned Files. front() needs
  // an object with at least one member, as in {"model":"m"}.
  f.staged = [&staged](const json::Value& v) -> Result<std::string> {
    staged.push_back(std::string(v.members().front().name));
    return "@/staged.json";
  };
  return f;
}

TEST(Tools, ArgumentsBecomeKeltosCommandLine) {
  const auto tools = allTools();
  struct Case {
    std::string_view label, tool, arguments;
    std::vector<std::string> line;  // empty: refused with `code`
    std::string_view code = "";
  };
  // An accepted line has the options first, then --json, then the positionals. Options need not
  // follow the order of the JSON members: `limit` is given before `after`, yet --after=c precedes
  // --limit=5. An array gives one option per element, a true flag gives the bare name, and a limit
  // of 50 becomes --timeout=50s while 51 is refused.
  const std::vector<Case> cases = {
      {"no arguments", "models_list", "{}", {"models", "list", "--json"}},
      {"a positional after --json",
       "models_describe",
       R"({"id":"m1"})",
       {"models", "describe", "--json", "m1"}},
      {"an integer",
       "tasks_list",
       R"({"limit":5,"after":"c"})",
       {"tasks", "list", "--after=c", "--limit=5", "--json"}},
      {"a repeated option as an array",
       "quotes_create",
       R"({"model":"m","asset":["ast_1@v1","ast_2@v2"]})",
       {"quotes", "create", "--model=m", "--asset=ast_1@v1", "--asset=ast_2@v2", "--json"}},
      {"a document staged",
       "quotes_create",
       R"({"input":{"model":"m"}})",
       {"quotes", "create", "--input=@/staged.json", "--json"}},
      {"a flag",
       "assets_download",
       R"({"id":"ast_1","output":"/ok/a.png","overwrite":true})",
       {"assets", "download", "--output=/ok/a.png", "--overwrite", "--json", "ast_1"}},
      {"the wait limit in seconds",
       "tasks_wait",
       R"({"id":"tsk_1","maxWaitSeconds":50})",
       {"tasks", "wait", "--timeout=50s", "--json", "tsk_1"}},
      {"a paid tool leaves the quote to the server",
       "tasks_create",
       R"({"quote":"quo_1"})",
       {"tasks", "create", "--json"}},
      {"an unknown member", "models_list", R"({"x":1})", {}, kMalformed},
      {"a missing positional", "tasks_get", "{}", {}, kMalformed},
      {"a positional that reads as an option", "tasks_get", R"({"id":"--json"})", {}, kMalformed},
      {"a text given as a number", "tasks_get", R"({"id":7})", {}, kMalformed},
      {"a fraction for an integer", "tasks_list", R"({"limit":1.5})", {}, kMalformed},
      {"a wait beyond 50 seconds", "tasks_wait", R"({"id":"tsk_1","maxWaitSeconds":51})", {}, kMalformed},
      {"a document that is not an object", "quotes_create", R"({"input":"@/etc/passwd"})", {}, kMalformed},
      {"an output outside the roots",
       "assets_download",
       R"({"id":"ast_1","output":"/etc/x"})",
       {},
       "PATH_OUTSIDE_ROOTS"},
      {"an upload outside the roots",
       "assets_upload",
       R"({"file":["/etc/passwd"],"key":["k"]})",
       {},
       "PATH_OUTSIDE_ROOTS"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> staged;
    auto args = json::parse(c.arguments);
    ASSERT_TRUE(args) << c.label;
    auto line = commandLine(tool(tools, c.tool), *args, testFiles(staged));
    // Empty can stand for a refusal because an accepted line has at least the group and
    // subcommand.
    if (c.line.empty()) {
      ASSERT_FALSE(line) << c.label;
      // The code tells a malformed call from a well-formed one whose path the file check refused,
      // so the check's own error must come through unchanged.
      EXPECT_EQ(line.error().code, c.code) << c.label;
    } else {
      ASSERT_TRUE(line) << c.label << ": " << line.error().message;
      EXPECT_EQ(*line, c.line) << c.label;
    }
  }
}

TEST(Tools, SchemasNameEveryMemberAndRequireWhatTheDeclarationRequires) {
  const auto tools = allTools();
  const json::Value v = toolValue(tool(tools, "assets_upload"));
  const json::Value* schema = member(v, "inputSchema");
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(member(*schema, "type")->text(), "object");
  // Matches the command-line case in which an unknown member is refused.
  EXPECT_FALSE(member(*schema, "additionalProperties")->asBool());
  const json::Value* file = member(*member(*schema, "properties"), "file");
  ASSERT_NE(file, nullptr);
  // One path, or an array of them.
  const auto& anyOf = member(*file, "anyOf")->items();
  // Asserted, not just expected, because the next lines index both alternatives.
  ASSERT_EQ(anyOf.size(), 2u);
  EXPECT_EQ(member(anyOf[0], "type")->text(), "string");
  EXPECT_EQ(member(anyOf[1], "type")->text(), "array");
  std::vector<std::string> required;
  for (const json::Value& r : member(*schema, "required")->items()) required.push_back(r.text());
  // Vector equality also fixes the order: file before key.
  EXPECT_EQ(required, (std::vector<std::string>{"file", "key"}));
  const json::Value* annotations = member(v, "annotations");
  EXPECT_FALSE(member(*annotations, "readOnlyHint")->asBool());
  EXPECT_EQ(member(*member(v, "outputSchema"), "type")->text(), "object");
}

}  // namespace
}  // namespace kelto::mcp
