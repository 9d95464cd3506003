// The tools kelto-mcp offers: one per subcommand of kelto's command table, in its order, each with the
// name, description, schemas and annotations derived from the subcommand's declaration, and the way a
// call's arguments become kelto's command line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command/group.h"
#include "contracts/error.h"
#include "json/document.h"
#include "mcp/declaration.h"
#include "mcp/failure.h"

namespace kelto::mcp {

// What a tool does, beyond what its schema says.
enum class Role {
  Plain,
  MakesQuote,  // its result is a quote the server keeps for a paid tool
  Paid,        // submits paid work from a quote the server made
  Wait,        // waits for a task, at most maxWaitSeconds
  Login,       // starts a sign-in that goes on after the call has been answered
  Download,    // writes a file inside a root and answers with a link to it
};

// One member of a tool's arguments.
struct Param {
  std::string name;                         // the JSON member
  const command::Option* option = nullptr;  // the option it gives; nullptr for a positional argument
  ValueKind kind = ValueKind::Text;
  bool repeats = false;
  bool required = false;
  std::string description;
};

struct Tool {
  std::string name;  // <group>_<subcommand>, "-" written "_"
  const command::Group* group = nullptr;
  const command::Subcommand* subcommand = nullptr;
  Role role = Role::Plain;
  std::string description;
  std::vector<Param> params;
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool uploads = false;
  bool changesSignIn = false;

  // Listed under --read-only.
  bool safe() const { return readOnly || (!destructive && !uploads && !changesSignIn && role != Role::Paid); }
  const Param* param(std::string_view member) const;
};

// Every tool, in the command table's order.
std::vector<Tool> allTools();

// The tool's entry in tools/list: name, description, inputSchema, outputSchema, annotations.
json::Value toolValue(const Tool& tool);

// The quote member of a paid tool and the wait limit of a waiting one.
inline constexpr std::string_view kQuoteMember = "quote";
inline constexpr std::string_view kMaxWaitMember = "maxWaitSeconds";
inline constexpr int kDefaultWaitSeconds = 25;
inline constexpr int kMaxWaitSeconds = 50;

// How a call's file arguments are checked and staged. Each returns the text kelto gets for the value.
struct Files {
  // A file the child reads: its resolved path, inside a root.
  std::function<Result<std::string>(const std::string& path)> readable;
  // A file the child writes: the resolved path of its directory, inside a root, and its name.
  std::function<Result<std::string>(const std::string& path)> writable;
  // A JSON document the child reads from a private temporary file: "@" and that file's path.
  std::function<Result<std::string>(const json::Value& document)> staged;
};

// kelto's arguments (group, subcommand, options, positionals, "--json") for a call of `tool` with
// `arguments`, the members of a paid tool's quote and a waiting tool's limit left to the caller (they
// are not options of kelto). nullopt-like USAGE errors come back as an Error whose message says which
// member is wrong: a malformed call.
Result<std::vector<std::string>> commandLine(const Tool& tool, const json::Value& arguments,
                                             const Files& files);

// The member of an object, the last of a repeated name; nullptr when absent or not an object.
const json::Value* member(const json::Value& object, std::string_view name);

}  // namespace kelto::mcp
