/*
 * Turns command declarations into tools, and tool calls back into command lines. allTools builds
 * one Tool for each declared subcommand, and the tool's params then drive both directions:
 * toolValue renders them as the JSON Schema a client sees, while commandLine checks a call's
 * arguments against the same list and produces the words for the child. A param with an option
 * becomes that option; one without is a positional, except for the quote id of a paid tool, which
 * is left to the caller. Failures come back as errors that name the offending argument or carry
 * what the file checks reported.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <utility>

#include "json/binding.h"
#include "json/writer.h"

namespace kelto::mcp {

namespace {

using json::Value;

// Which subcommands move money. Every other property of a tool follows from its declaration; these
// do not, since a declaration says what a command reads, not what it costs.
struct Named {
  std::string_view group, subcommand;
};
// A pair listed here makes makeTool replace its quote options with a quote id and give it
// Role::Paid. A command that spends but is not listed would be offered with its options as
// declared.
constexpr Named kPaid[] = {{"tasks", "create"}, {"voices", "train"}, {"voices", "retrain"}};
constexpr Named kQuoteMakers[] = {{"quotes", "create"}, {"voices", "training-quote"}};

// The verbs that read only, and those that remove or stop something for good.
constexpr std::string_view kReadingVerbs[] = {"list",    "get",     "describe", "status",
                                              "outputs", "billing", "preview",  "wait"};
// Both verb lists are compared with the whole subcommand name, so a compound such as
// "training-quote" matches neither and gets both hints as false.
constexpr std::string_view kDestructiveVerbs[] = {"delete", "cancel", "abort", "logout"};

bool named(std::span<const Named> table, const command::Group& g, const command::Subcommand& s) {
  return std::any_of(table.begin(), table.end(),
                     [&](const Named& n) { return n.group == g.name && n.subcommand == s.name; });
}

bool oneOf(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// "--budget-points" -> "budget_points".
std::string memberName(std::string_view option) {
  // The option must contain something other than dashes: otherwise the search returns npos and
  // substr throws.
  std::string out(option.substr(option.find_first_not_of('-')));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Dashes are replaced after joining, so both parts are covered: "voices" and "training-quote" give
// "voices_training_quote".
std::string toolName(const command::Group& g, const command::Subcommand& s) {
  std::string out = std::string(g.name) + "_" + std::string(s.name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

Value typed(std::string_view type) {
  return Value::object().add("type", Value::string(std::string(type)));
}

Value valueSchema(const Param& p) {
  switch (p.kind) {
    case ValueKind::Flag:
      return typed("boolean");
    case ValueKind::Integer:
      return typed("integer");
    case ValueKind::Duration:
      // The upper bound is the same constant commandLine checks, so the published range and the
      // enforced one move together.
      return typed("integer")
          .add("minimum", Value::number("1"))
          .add("maximum", Value::number(std::to_string(kMaxWaitSeconds)))
          .add("default", Value::number(std::to_string(kDefaultWaitSeconds)));
    // The call carries the document as an object; the child gets what files.staged returns for it.
    case ValueKind::JsonFile:
    case ValueKind::Json:
      return typed("object");
    case ValueKind::Text:
    case ValueKind::File:
    case ValueKind::Output:
      return typed("string");
  }
  // With no default label above, a compiler can warn about a new kind that is not handled; this
  // return covers a value outside the enumerators.
  return typed("string");
}

std::string kindNote(ValueKind kind) {
  switch (kind) {
    case ValueKind::File:
      return "path of a file inside an allowed root";
    case ValueKind::Output:
      return "path to write, inside an allowed root";
    case ValueKind::JsonFile:
    case ValueKind::Json:
      return "the JSON document itself";
    case ValueKind::Duration:
      return "seconds to wait at most; call again while the task runs";
    default:
      return {};
  }
}

std::string describeParam(std::string_view label, ValueKind kind) {
  std::string out(label);
  const std::string note = kindNote(kind);
  // A label gets the note in parentheses, as in "file (path of a file inside an allowed root)";
  // with an empty label the note stands alone.
  if (!note.empty()) out += out.empty() ? note : " (" + note + ")";
  return out;
}

// Collects the params first, then settles the role, and only then writes the description, which
// depends on the role. The tool keeps the addresses of g and s, and its params point into
// s.options, so the declarations must outlive it.
Tool makeTool(const command::Group& g, const command::Subcommand& s) {
  Tool t;
  t.name = toolName(g, s);
  t.group = &g;
  t.subcommand = &s;
  const bool paid = named(kPaid, g, s);
  bool takesKey = false;
  for (const command::Option& o : s.options) {
    const ValueKind kind = valueKind(o);
    if (o.name == "--idempotency-key") takesKey = true;
    // A paid tool takes the id of a quote the server made, never a quote's contents.
    if (paid && (kind == ValueKind::JsonFile || o.name == "--quote")) continue;
    // A duration is published under kMaxWaitMember whatever the option is called, and never as
    // repeatable. The option pointer keeps the real name for the command line.
    Param p{.name = kind == ValueKind::Duration ? std::string(kMaxWaitMember) : memberName(o.name),
            .option = &o,
            .kind = kind,
            .repeats = o.repeats && kind != ValueKind::Duration,
            // A paid tool derives the key from the quote when the model gives none.
            .required = o.required && !(paid && o.name == "--idempotency-key"),
            .description = describeParam(placeholder(o), kind)};
    // A later option can overwrite the role set by an earlier one, and the paid, quote-making and
    // login cases below overwrite both.
    if (kind == ValueKind::Duration) t.role = Role::Wait;
    if (kind == ValueKind::Output) t.role = Role::Download;
    if (kind == ValueKind::File) t.uploads = true;
    t.params.push_back(std::move(p));
  }
  for (std::size_t i = 0; i < s.positionals.size(); ++i) {
    // A single positional is named "id"; several become "arg1", "arg2" and so on. Leaving the
    // option unset is how commandLine recognises a positional, and it emits them in this order.
    t.params.push_back(Param{.name = s.positionals.size() == 1 ? "id" : "arg" + std::to_string(i + 1),
                             .kind = ValueKind::Text,
                             .required = true,
                             .description = std::string(s.positionals[i])});
  }
  if (paid) {
    t.role = Role::Paid;
    // This param has no option either, so commandLine has to skip it before its positional branch,
    // or the quote id would end up on the command line.
    t.params.insert(t.params.begin(),
                    Param{.name = std::string(kQuoteMember),
                          .kind = ValueKind::Text,
                          .required = true,
                          .description = "id of a quote this server made (its quote tool's result)"});
  } else if (named(kQuoteMakers, g, s)) {
    t.role = Role::MakesQuote;
  } else if (g.name == "auth" && s.name == "login") {
    t.role = Role::Login;
  }
  t.readOnly = oneOf(s.name, kReadingVerbs);
  t.destructive = oneOf(s.name, kDestructiveVerbs);
  // Accepting a key is enough for this hint, even if a call leaves it out.
  t.idempotent = t.readOnly || takesKey || paid;
  // Resuming an upload sends the rest of its bytes.
  t.uploads = t.uploads || (g.name == "assets" && s.name == "resume");
  // Under auth, "login" and "logout" set this while "status" does not, being a reading verb.
  t.changesSignIn = g.name == "auth" && !t.readOnly;

  const std::string_view sum = summary(s);
  t.description = "kelto " + std::string(g.name) + " " + std::string(s.name);
  if (!sum.empty()) t.description += ": " + std::string(sum);
  switch (t.role) {
    case Role::Paid:
      t.description +=
          ". Submits paid work for a quote this server made; spends at most its price, under the operator's "
          "caps. Without idempotency_key the key is derived from the quote, so repeating a call never "
          "creates a second one.";
      break;
    case Role::MakesQuote:
      t.description += ". Costs nothing; its quote id is what the paid tools take.";
      break;
    case Role::Wait:
      // The limits are spelled out in this text, so a change to kDefaultWaitSeconds or
      // kMaxWaitSeconds needs the same change here.
      t.description +=
          ". Waits at most maxWaitSeconds (default 25, at most 50); while the task still runs "
          "the result carries nextPollSeconds.";
      break;
    case Role::Login:
      t.description +=
          ". Answers at once with the address and code to approve; auth_status tells when "
          "sign-in has completed.";
      break;
    case Role::Download:
      t.description +=
          ". Writes the file inside an allowed root and answers with a link to it, never its "
          "bytes.";
      break;
    case Role::Plain:
      break;
  }
  return t;
}

// Makes one property per param, in param order. Closing the object with additionalProperties
// matches commandLine, which refuses a name that is not a param.
Value inputSchema(const Tool& t) {
  Value properties = Value::object();
  Value required = Value::array();
  for (const Param& p : t.params) {
    Value v = valueSchema(p);
    // A repeatable option takes one value or an array of them; a flag given twice is still a flag.
    if (p.repeats && p.kind != ValueKind::Flag) {
      // The copy is needed because v is moved into the array's items and then assigned anew. A
      // repeatable string ends up as anyOf of {"type":"string"} and
      // {"type":"array","items":{"type":"string"}}.
      Value item = v;
      v = Value::object().add("anyOf",
                              Value::array({std::move(item), typed("array").add("items", std::move(v))}));
    }
    // Added after the wrapping, so the description sits beside anyOf and not inside one branch.
    if (!p.description.empty()) v.add("description", Value::string(p.description));
    properties.add(p.name, std::move(v));
    if (p.required) required.push(Value::string(p.name));
  }
  Value schema = Value::object();
  schema.add("$schema", Value::string("https://json-schema.org/draft/2020-12/schema"));
  schema.add("type", Value::string("object"));
  schema.add("properties", std::move(properties));
  if (!required.items().empty()) schema.add("required", std::move(required));
  schema.add("additionalProperties", Value::boolean(false));
  return schema;
}

// Every result is kelto's envelope: its data, or its error.
Value outputSchema(const Tool& t) {
  Value error = typed("object");
  error.add("properties", Value::object()
                              .add("code", typed("string"))
                              .add("message", typed("string"))
                              .add("requestId", typed("string"))
                              .add("retryable", typed("boolean"))
                              .add("detail", typed("string")));
  error.add("required", Value::array({Value::string("code"), Value::string("message")}));
  Value properties = Value::object();
  // An empty schema accepts any JSON value, which leaves the shape of the data open.
  properties.add("data", Value::object());
  properties.add("error", std::move(error));
  if (t.role == Role::Wait) properties.add("nextPollSeconds", typed("integer"));
  // This schema has no "required" list, since a result carries data or an error and neither can be
  // demanded.
  Value schema = Value::object();
  schema.add("$schema", Value::string("https://json-schema.org/draft/2020-12/schema"));
  schema.add("type", Value::string("object"));
  schema.add("properties", std::move(properties));
  return schema;
}

// The message says which member is wrong.
Error malformed(std::string message) {
  Error e = failure(Code::ArgumentsInvalid);
  e.message = std::move(message);
  return e;
}

// Gives the text of a single value for the command line. An integer is judged by its spelling and
// passed on without conversion, so it cannot overflow here: 10 is accepted, while 1.0 and 1e3 are
// refused although they are whole. No range is checked.
Result<std::string> scalarText(const Param& p, const Value& v) {
  if (p.kind == ValueKind::Integer) {
    if (!v.isNumber() || v.text().find_first_of(".eE") != std::string::npos) {
      return std::unexpected(malformed(p.name + " must be an integer"));
    }
    return v.text();
  }
  if (!v.isString()) return std::unexpected(malformed(p.name + " must be a string"));
  return v.text();
}

}  // namespace

// The scan goes on after a match, so the last of several members with the same name wins. The
// result is null when there is none, and otherwise points into the object, which must outlive it.
const Value* member(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

// The result points into params, so changing that vector can invalidate it.
const Param* Tool::param(std::string_view memberName) const {
  for (const Param& p : params) {
    if (p.name == memberName) return &p;
  }
  return nullptr;
}

std::vector<Tool> allTools() {
  std::vector<Tool> out;
  for (const command::Group* g : command::groups()) {
    // s has to be a reference: makeTool stores its address, and a copy made by the loop would be
    // gone after each turn.
    for (const command::Subcommand& s : g->subcommands) out.push_back(makeTool(*g, s));
  }
  return out;
}

Value toolValue(const Tool& t) {
  Value annotations = Value::object();
  annotations.add("readOnlyHint", Value::boolean(t.readOnly));
  // MCP clients assume true when this hint is missing, so false has to be written out.
  annotations.add("destructiveHint", Value::boolean(t.destructive));
  annotations.add("idempotentHint", Value::boolean(t.idempotent));
  annotations.add("openWorldHint", Value::boolean(true));
  Value v = Value::object();
  v.add("name", Value::string(t.name));
  v.add("description", Value::string(t.description));
  v.add("inputSchema", inputSchema(t));
  v.add("outputSchema", outputSchema(t));
  v.add("annotations", std::move(annotations));
  return v;
}

// Walks the params, not the call's members, so the order of the JSON does not matter. The result
// is group, subcommand, options, "--json", then positionals. An option and its value form one
// word, as in "--budget-points=12", which keeps a value with a leading dash attached to its
// option. The first problem found ends the call with an error.
Result<std::vector<std::string>> commandLine(const Tool& t, const Value& arguments, const Files& files) {
  if (!arguments.isObject()) return std::unexpected(malformed("arguments must be an object"));
  // Runs before any document is staged or path checked, and makes a misspelt optional argument an
  // error where it would otherwise be dropped.
  for (const json::Member& m : arguments.members()) {
    if (t.param(m.name) == nullptr) return std::unexpected(malformed("unknown argument " + m.name));
  }
  std::vector<std::string> options, positionals;
  for (const Param& p : t.params) {
    const Value* v = member(arguments, p.name);
    // An explicit null counts as absent: fine for an optional param, an error for a required one.
    if (v == nullptr || v->isNull()) {
      if (p.required) return std::unexpected(malformed(p.name + " is required"));
      continue;
    }
    if (p.name == kQuoteMember && t.role == Role::Paid) continue;  // the caller turns it into the quote
    if (p.option == nullptr) {
      auto text = scalarText(p, *v);
      if (!text) return std::unexpected(text.error());
      // A positional argument that looks like an option would be read as one.
      if (text->empty() || text->front() == '-') return std::unexpected(malformed(p.name + " is not valid"));
      positionals.push_back(*text);
      continue;
    }
    const std::string name(p.option->name);
    switch (p.kind) {
      case ValueKind::Flag:
        if (!v->isBool()) return std::unexpected(malformed(p.name + " must be true or false"));
        // False adds nothing, the same as leaving the flag out.
        if (v->asBool()) options.push_back(name);
        continue;
      case ValueKind::Duration: {
        if (!v->isNumber()) return std::unexpected(malformed(p.name + " must be an integer"));
        auto n = json::readInt64(v);
        // A number that readInt64 cannot deliver gets the same range message as one outside the
        // limits.
        if (!n || *n < 1 || *n > kMaxWaitSeconds) {
          return std::unexpected(malformed(p.name + " must be from 1 to " + std::to_string(kMaxWaitSeconds)));
        }
        // The unit is added here: 25 becomes "=25s" after the option's name.
        options.push_back(name + "=" + std::to_string(*n) + "s");
        continue;
      }
      case ValueKind::JsonFile:
      case ValueKind::Json: {
        if (!v->isObject()) return std::unexpected(malformed(p.name + " must be a JSON object"));
        // Staging happens during the walk, so a later argument can still fail after a document has
        // been staged.
        auto staged = files.staged(*v);
        if (!staged) return std::unexpected(staged.error());
        options.push_back(name + "=" + *staged);
        continue;
      }
      default:
        break;
    }
    std::vector<const Value*> items;
    // One value and an array share the loop below: ["a","b"] yields the option twice, and an empty
    // array yields none. An array given to an option that does not repeat stays a single item,
    // which scalarText then refuses.
    if (p.repeats && p.kind != ValueKind::Flag && v->isArray()) {
      for (const Value& item : v->items()) items.push_back(&item);
    } else {
      items.push_back(v);
    }
    for (const Value* item : items) {
      auto text = scalarText(p, *item);
      if (!text) return std::unexpected(text.error());
      // The child gets the path that files returns, not the one in the call. A refusal replaces
      // text with an error, which the second check below passes on.
      if (p.kind == ValueKind::File) text = files.readable(*text);
      if (p.kind == ValueKind::Output) text = files.writable(*text);
      if (!text) return std::unexpected(text.error());
      options.push_back(name + "=" + *text);
    }
  }
  std::vector<std::string> line = {std::string(t.group->name), std::string(t.subcommand->name)};
  line.insert(line.end(), options.begin(), options.end());
  line.push_back("--json");
  line.insert(line.end(), positionals.begin(), positionals.end());
  return line;
}

}  // namespace kelto::mcp
