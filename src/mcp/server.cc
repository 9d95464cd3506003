/*
 * Speaks MCP with a host, one JSON message per line, and carries out tool calls by running kelto
 * child processes. A call is one heap object that moves between containers: queued until a slot is
 * free, running while its child lives, confirming while a person is asked about a price, or
 * waiting on the shared sign-in. One loop starts queued calls, takes bytes from the host and the
 * children, hands finished calls on to be answered and sends timed progress. The state has no
 * locks because only that loop touches it.
 */
#include "mcp/server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "command/billing.h"
#include "json/binding.h"
#include "json/writer.h"
#include "mcp/failure.h"
#include "mcp/protocol.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/media_type.h"
#include "platform/program.h"
#include "qiv/progress.h"

namespace kelto::mcp {

namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

// The longest request line read; a longer one is refused whole.
constexpr std::size_t kMaxLine = 8 * 1024 * 1024;
// The most a child may print before it is stopped: an envelope is far smaller.
constexpr std::size_t kMaxChildOutput = 16 * 1024 * 1024;
// Given to each wait of the main loop, which afterwards looks at the timers and at cancellation
// even if no bytes came.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kProgressEvery = std::chrono::seconds(5);
// Where a transfer's child writes its progress lines; the longest line kept while waiting for its end.
constexpr int kFeedDescriptor = 3;
constexpr std::size_t kMaxFeedLine = 256;
// What a wait that ended with the task still running tells the host to wait before the next.
constexpr int kNextPollSeconds = 5;
// How long a tools/list answer may be reused: the list never changes while the server runs.
constexpr std::string_view kListTtlMs = "300000";
// The form is sent under this name and its reply looked up under the same one, so both sides must
// use this constant.
constexpr std::string_view kConfirm = "confirm_price";
// Compared with the envelope's code and also part of the debug line that explain searches for.
constexpr std::string_view kUsageError = "USAGE_ERROR";
// The one error after which a paid call keeps its reservation.
constexpr std::string_view kUnconfirmed = "SUBMISSION_UNCONFIRMED";
// This and the next text must match the start of the child's lines byte for byte; otherwise the
// address is not recognised and sign-in calls wait until the child ends.
constexpr std::string_view kLoginPrompt = "请在浏览器打开 ";
constexpr std::string_view kLoginCode = "授权码：";

// How the client of one request speaks.
struct Era {
  // Decides the shape of results: only stateless ones carry a resultType.
  bool stateless = false;
  std::string version;
  bool formElicitation = false;
};

// With {"elicitation":{}} or {"elicitation":{"form":{}}} the answer is true; with other modes
// only, or no such member, it is false.
bool declaresForm(const Value* capabilities) {
  if (capabilities == nullptr || !capabilities->isObject()) return false;
  const Value* e = member(*capabilities, "elicitation");
  if (e == nullptr || !e->isObject()) return false;
  // An empty elicitation capability is the form mode of the first revision that had one.
  return e->members().empty() || member(*e, "form") != nullptr;
}

Value text(std::string s) {
  return Value::string(std::move(s));
}

// Builds the same outer shape as an envelope printed by kelto, so answer can treat both alike. An
// empty code or message gets a general one, since the text copy is built from both.
Value errorEnvelope(const Error& e) {
  Value error = Value::object();
  error.add("code", text(e.code.empty() ? "INTERNAL_ERROR" : e.code));
  error.add("message", text(e.message.empty() ? "命令执行失败" : e.message));
  if (!e.requestId.empty()) error.add("requestId", text(e.requestId));
  error.add("retryable", Value::boolean(e.retryable));
  return Value::object().add("error", std::move(error));
}

// Goes through decimal strings because the parts are of arbitrary precision and might not fit a
// built-in integer.
std::string amountText(const contracts::Rational& r) {
  return command::exactText({.denominator = boost::multiprecision::denominator(r).str(),
                             .numerator = boost::multiprecision::numerator(r).str()});
}

// The separator keeps siblings out: under root /data/in the path /data/in/x is inside, while
// /data/in2/x is not. A root that already ends in a separator, such as /, gets no second one. Both
// paths are compared as text, so they must be resolved beforehand.
bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string sep = root.ends_with('/') || root.ends_with('\\')
                              ? ""
                              : std::string(1, root.find('\\') != std::string::npos ? '\\' : '/');
  return path.starts_with(root + sep);
}

std::string fileUri(const std::string& path) {
  std::string out = "file://";
  if (!path.starts_with('/')) out += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += '/';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// SHA-256 of a file read piece by piece; "" when it cannot be read.
std::string fileSha256(const std::string& path, std::uint64_t& size) {
  auto f = platform::File::openRead(path);
  if (!f) return {};
  platform::Sha256 h;
  // Read in pieces of 65536 bytes, so a large download is not held in memory.
  std::string buffer(1 << 16, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    auto n = f->readAt(offset, buffer);
    if (!n) return {};
    if (*n == 0) break;
    h.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  // Set only after the whole file was read; on a failure the caller's value stays.
  size = offset;
  const auto d = h.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// One tools/call from its arrival to its answer.
struct Call {
  Value id;
  // The id written as JSON, so that a cancellation for the string "1" does not match a call with
  // the number 1.
  std::string idText;
  const Tool* tool = nullptr;
  Value arguments;
  // Kept whole because a repeated stateless call carries requestState and inputResponses beside
  // its arguments.
  Value params;
  Era era;
  std::optional<Value> progressToken;
  // The first two words are kelto's group and subcommand; options added later go in right behind
  // them.
  std::vector<std::string> argv;
  std::vector<std::string> temps;  // staged files, removed when the call ends
  std::unique_ptr<platform::Child> child;
  // The feed holds only the unfinished last line between two reads, while the other two collect
  // the child's full output.
  std::string out, err, feed;
  // Counts down as the child's streams close; at zero all output has been read and the call can be
  // finished.
  int streamsOpen = 0;
  // Set for a running call only; from then on it gets neither progress nor an answer.
  bool cancelled = false;
  // A paid call: the quote it spends and whether its price has been taken from the caps.
  std::optional<KeptQuote> quote;
  std::string key;
  bool reserved = false;
  // A waiting call: when it began, and the next progress notification.
  Clock::time_point started{};
  Clock::time_point nextProgress{};
  int maxWait = kDefaultWaitSeconds;
  bool followUp = false;  // running `tasks get` after the wait ran out
  std::string taskId;
  std::string output;  // a download's target
  // A usage error is run once more under KELTO_DEBUG, which names the argument and the rule it broke.
  bool explaining = false;
  // The envelope of the first run, put aside while the second run finds the reason.
  std::optional<Value> usage;
  std::uint64_t bytes = 0;  // what an upload sends, for its progress
  // The value last told to the host, which the next one has to exceed.
  double progress = 0;
};

// The sign-in kept going after auth_login has answered.
struct Login {
  std::unique_ptr<platform::Child> child;
  std::string out, err;
  int streamsOpen = 0;
  std::string uri, code;
  std::vector<std::unique_ptr<Call>> waiting;  // calls answered once the address is known
};

// Owns all state of a running server. A call has one owner at a time, and moving its pointer from
// one container to another is what changes its stage.
struct Server::Impl {
  Impl(Settings s, Seal sealer, platform::Output& o, platform::Output& e)
      : settings(std::move(s)),
        seal(std::move(sealer)),
        out(o),
        err(e),
        store(settings.quoteDir),
        spending(settings.maxPerTask, settings.maxTotal) {}

  // Must stay ahead of the store and the spending: members are initialised in the order they are
  // declared, and those two read from it.
  Settings settings;
  Seal seal;
  platform::Output& out;
  platform::Output& err;
  QuoteStore store;
  Spending spending;
  platform::Streams streams;
  // Bytes received since the last complete line.
  std::string input;
  // Set by the end of input or by a failed write to the host; either way the loop begins to wind
  // down.
  bool inputEnded = false;
  bool initialized = false;
  // Speaks for requests that name no version of their own; its version is empty until initialize
  // arrives.
  Era handshake;
  std::deque<std::unique_ptr<Call>> queued;
  std::vector<std::unique_ptr<Call>> running;
  std::map<std::string, std::unique_ptr<Call>> confirming;  // by the id of our elicitation request
  std::optional<Login> login;
  // Only counts up, so a late reply to an earlier form cannot hit the call behind a newer one.
  std::uint64_t nextRequest = 1;

  void send(const std::string& line) {
    if (!out.write(line)) inputEnded = true;  // the host has gone
  }

  void diagnose(std::string_view what) { (void)err.write("kelto-mcp: " + std::string(what) + "\n"); }

  // ---- reading

  void onInput(std::string_view bytes) {
    // The lines handed on are views into this buffer, so it must not change while onLine runs. It
    // is cut once at the end, which also spares a move for each line.
    input.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = input.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(input.data() + start, nl - start);
      // Accepts hosts that end lines with CR LF; a line left empty is skipped without a reply.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) onLine(line);
      start = nl + 1;
    }
    input.erase(0, start);
    if (input.size() > kMaxLine) {
      input.clear();
      send(errorLine(Value::null(), kInvalidRequest, "message too long"));
    }
  }

  void onLine(std::string_view line) {
    Unreadable why;
    auto m = readMessage(line, why);
    if (!m) {
      if (why.parseError) {
        // Text that is not JSON yields no id to answer to, hence null; for a malformed request the
        // id in `why` is used.
        send(errorLine(Value::null(), kParseError, "parse error"));
      } else {
        send(errorLine(why.id, kInvalidRequest, "invalid request"));
      }
      return;
    }
    switch (m->kind) {
      case Message::Kind::Request:
        onRequest(*m);
        break;
      case Message::Kind::Notification:
        onNotification(*m);
        break;
      case Message::Kind::Response:
        onResponse(*m);
        break;
    }
  }

  // The generation of a request: the stateless one when its _meta names a version, else the handshake.
  std::optional<Era> eraOf(const Message& m) {
    const Value* meta = m.params.isObject() ? member(m.params, "_meta") : nullptr;
    const Value* version = meta != nullptr && meta->isObject() ? member(*meta, kVersionKey) : nullptr;
    if (version == nullptr) {
      // A request before initialize gets the first handshake version and no forms.
      Era e = handshake;
      if (e.version.empty()) e.version = std::string(kHandshakeVersions[0]);
      return e;
    }
    // The refusal is sent here, so a caller that gets nullopt must return without sending a second
    // answer.
    if (!version->isString() || version->text() != kStatelessVersion) {
      Value data = Value::object();
      data.add("supported", supportedVersions());
      if (version->isString()) data.add("requested", *version);
      send(errorLine(m.id, kUnsupportedVersion, "unsupported protocol version", std::move(data)));
      return std::nullopt;
    }
    // The capabilities are taken from this very request; nothing declared at a handshake carries
    // over.
    return Era{.stateless = true,
               .version = std::string(kStatelessVersion),
               .formElicitation = declaresForm(member(*meta, kCapabilitiesKey))};
  }

  Value finish(Value result, const Era& era, std::string_view type = "complete") {
    if (era.stateless) result.add("resultType", text(std::string(type)));
    return result;
  }

  Value serverInfo() const {
    return Value::object().add("name", text("kelto-mcp")).add("version", text(settings.version));
  }

  static constexpr std::string_view kInstructions =
      "kelto's media capabilities as tools: the model catalogue, assets, quotes, paid tasks and personal "
      "voices. Paid tools take the id of a quote made by a quote tool of this server and spend at most its "
      "price under the operator's caps. Long waits return nextPollSeconds: call tasks_wait again.";

  void onRequest(const Message& m) {
    // Comes before eraOf because it sets the handshake that eraOf falls back on.
    if (m.method == "initialize") return onInitialize(m);
    auto era = eraOf(m);
    if (!era) return;
    if (m.method == "server/discover") {
      Value r = Value::object();
      r.add("supportedVersions", supportedVersions());
      r.add("capabilities", Value::object().add("tools", Value::object()));
      r.add("serverInfo", serverInfo());
      r.add("instructions", text(std::string(kInstructions)));
      r.add("ttlMs", Value::number(std::string(kListTtlMs)));
      r.add("cacheScope", text("private"));
      r.add("_meta", Value::object().add(std::string(kServerInfoKey), serverInfo()));
      return send(resultLine(m.id, finish(std::move(r), *era)));
    }
    if (m.method == "ping") return send(resultLine(m.id, finish(Value::object(), *era)));
    if (m.method == "tools/list") {
      Value list = Value::array();
      for (const Tool& t : settings.tools) list.push(toolValue(t));
      Value r = Value::object().add("tools", std::move(list));
      if (era->stateless) {
        r.add("ttlMs", Value::number(std::string(kListTtlMs)));
        r.add("cacheScope", text("private"));
      }
      return send(resultLine(m.id, finish(std::move(r), *era)));
    }
    if (m.method == "tools/call") return onCall(m, *era);
    send(errorLine(m.id, kMethodNotFound, "method not found"));
  }

  void onInitialize(const Message& m) {
    const Value* requested = member(m.params, "protocolVersion");
    // A version we do not know is answered with the first of the list, leaving it to the client
    // whether to go on.
    std::string version(kHandshakeVersions[0]);
    if (requested != nullptr && requested->isString()) {
      for (std::string_view v : kHandshakeVersions) {
        if (requested->text() == v) version = std::string(v);
      }
    }
    // A second initialize replaces the first; calls already made keep the copy of the era they
    // arrived with.
    handshake = Era{.version = version, .formElicitation = declaresForm(member(m.params, "capabilities"))};
    initialized = true;
    Value r = Value::object();
    r.add("protocolVersion", text(version));
    r.add("capabilities",
          Value::object().add("tools", Value::object().add("listChanged", Value::boolean(false))));
    r.add("serverInfo", serverInfo());
    r.add("instructions", text(std::string(kInstructions)));
    send(resultLine(m.id, std::move(r)));
  }

  void onNotification(const Message& m) {
    // Other notifications are ignored, and silently, since a notification has no reply.
    if (m.method != "notifications/cancelled") return;
    const Value* id = member(m.params, "requestId");
    if (id == nullptr) return;
    const std::string target = json::write(*id);
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if ((*it)->idText == target) {
        end(**it);
        queued.erase(it);
        return;
      }
    }
    for (auto& c : running) {
      if (c->idText == target) {
        // As Ctrl+C would: kelto stops watching; a paid task goes on, an upload keeps its record.
        c->cancelled = true;
        // The call stays in running until its streams close, so the child is still reaped by
        // onEnded, which then sends nothing.
        c->child->interrupt();
        return;
      }
    }
    for (auto it = confirming.begin(); it != confirming.end(); ++it) {
      if (it->second->idText == target) {
        // Nothing has to go back to the caps here: a price is reserved only in submit, after the
        // reply.
        end(*it->second);
        confirming.erase(it);
        return;
      }
    }
    if (login) {
      auto& w = login->waiting;
      // Only this call's wait is dropped; the sign-in itself goes on for the others.
      w.erase(std::remove_if(w.begin(), w.end(), [&](const auto& c) { return c->idText == target; }),
              w.end());
    }
  }

  void onResponse(const Message& m) {
    // Our own requests have string ids. A reply with an unknown id, or a second reply to the same
    // form, is ignored.
    if (!m.id.isString()) return;
    auto it = confirming.find(m.id.text());
    if (it == confirming.end()) return;
    // Taken out of the map before it is acted on, so that a repeated reply cannot submit the call
    // twice.
    std::unique_ptr<Call> call = std::move(it->second);
    confirming.erase(it);
    // An error response has no result object and so counts as a refusal of the price.
    if (m.result.isObject() && accepted(m.result)) return submit(std::move(call));
    refuse(*call, failure(Code::PriceDeclined));
  }

  // An answer to the price form: accepted, and its box not left unticked.
  static bool accepted(const Value& reply) {
    // Accepting without content is enough, and so is content without the box.
    // {"action":"accept","content":{"accept":false}} is a refusal, as is an action other than
    // accept.
    const Value* action = member(reply, "action");
    if (action == nullptr || !action->isString() || action->text() != "accept") return false;
    const Value* content = member(reply, "content");
    const Value* box = content != nullptr && content->isObject() ? member(*content, "accept") : nullptr;
    return box == nullptr || (box->isBool() && box->asBool());
  }

  // ---- calls

  void onCall(const Message& m, const Era& era) {
    const Value* name = member(m.params, "name");
    auto call = std::make_unique<Call>();
    call->id = m.id;
    call->idText = json::write(m.id);
    call->era = era;
    call->params = m.params;
    if (name != nullptr && name->isString()) {
      for (const Tool& t : settings.tools) {
        if (t.name == name->text()) call->tool = &t;
      }
    }
    if (call->tool == nullptr) return send(errorLine(m.id, kInvalidParams, "unknown tool"));
    const Value* args = member(m.params, "arguments");
    // Null arguments are treated like absent ones, so later lookups have an object to work on.
    call->arguments = args != nullptr && !args->isNull() ? *args : Value::object();
    if (const Value* meta = member(m.params, "_meta"); meta != nullptr && meta->isObject()) {
      if (const Value* token = member(*meta, "progressToken"); token != nullptr && !token->isNull()) {
        call->progressToken = *token;
      }
    }
    // Building the command line also fills the call through the file hooks: its upload size, its
    // download target and its staged files.
    auto line = commandLine(*call->tool, call->arguments, files(*call));
    if (!line) {
      // Malformed arguments are a protocol error, while other failures become a tool result marked
      // as an error. Both ways remove what was staged so far.
      if (!is(line.error(), Code::ArgumentsInvalid)) return refuse(*call, line.error());
      end(*call);
      return send(errorLine(m.id, kInvalidParams, line.error().message));
    }
    call->argv = std::move(*line);
    switch (call->tool->role) {
      case Role::Login:
        return startLogin(std::move(call));
      case Role::Paid:
        return paid(std::move(call));
      case Role::Wait:
        if (member(call->arguments, kMaxWaitMember) == nullptr) {
          // Placed behind the two command words. The explicit limit keeps the child's wait in step
          // with maxWait, which starts at the same default.
          call->argv.insert(call->argv.begin() + 2, "--timeout=" + std::to_string(kDefaultWaitSeconds) + "s");
        } else {
          call->maxWait =
              static_cast<int>(json::readInt64(member(call->arguments, kMaxWaitMember)).value_or(1));
        }
        // Saved for the follow-up `tasks get`, whose command line replaces this one; the task id
        // is the last argument.
        call->taskId = call->argv.back();
        break;
      default:
        break;
    }
    // A sign-out ends a sign-in still waiting for approval, which holds the credential lock meanwhile.
    if (call->tool->group->name == "auth" && call->tool->subcommand->name == "logout" && login &&
        login->child) {
      login->child->interrupt();
    }
    // While a sign-in waits for approval, status is answered from what is already known and no
    // child is started.
    if (call->tool->group->name == "auth" && call->tool->subcommand->name == "status" && login &&
        login->child && !login->uri.empty()) {
      // Not an error: the host is shown the address and the code once more.
      return answer(*call, pendingLogin(), false);
    }
    start(std::move(call));
  }

  // The hooks hold a reference to the call, so they must not outlive it; the caller uses them only
  // while building the command line.
  Files files(Call& call) {
    Files f;
    f.readable = [this, &call](const std::string& path) -> Result<std::string> {
      // Links are resolved before the roots are checked, and the resolved path is what the child
      // gets, so the path checked is the path used.
      auto resolved = platform::resolvedPath(path);
      if (!resolved || !withinRoots(*resolved)) return std::unexpected(failure(Code::OutsideRoots));
      // Adds up over all files of the call and serves as the total of its upload progress.
      if (auto st = platform::fileStatus(*resolved, platform::FinalLink::Follow)) call.bytes += st->size;
      return *resolved;
    };
    f.writable = [this, &call](const std::string& path) -> Result<std::string> {
      auto absolute = platform::absolutePath(path);
      if (!absolute) return std::unexpected(failure(Code::OutsideRoots));
      const std::string name(platform::baseName(*absolute));
      // The target need not exist yet, so its directory is resolved and the name put back on. For
      // /out/new.png that is /out plus new.png; a path ending in .. has no usable name and is
      // refused.
      auto dir = platform::resolvedPath(std::string(platform::parentDir(*absolute)));
      if (name.empty() || name == "." || name == ".." || !dir)
        return std::unexpected(failure(Code::OutsideRoots));
      std::string target = platform::joinPath(*dir, name);
      // A link already at the target leads elsewhere: where it leads must be inside a root too.
      if (auto existing = platform::resolvedPath(target)) target = *existing;
      if (!withinRoots(target)) return std::unexpected(failure(Code::OutsideRoots));
      // Read again when the download has ended, to build the link to the file.
      call.output = target;
      return target;
    };
    f.staged = [this, &call](const Value& document) -> Result<std::string> {
      auto path = stage(json::write(document));
      if (!path) return std::unexpected(InternalError());
      // Recorded at once, so that end removes the file even if a later argument is refused.
      call.temps.push_back(*path);
      return "@" + *path;
    };
    return f;
  }

  bool withinRoots(const std::string& path) const {
    // With no roots configured this is false for any path, so no file can be named.
    return std::any_of(settings.roots.begin(), settings.roots.end(),
                       [&](const std::string& root) { return inside(path, root); });
  }

  // On success the caller owns the file and must put its path into the call's temps; on failure
  // nothing is left for it to clean up.
  std::optional<std::string> stage(std::string_view content) {
    if (!platform::makePrivateDirs(settings.tempDir)) return std::nullopt;
    auto temp = platform::File::createTemp(settings.tempDir, "input-", ".json");
    if (!temp) return std::nullopt;
    if (!temp->file.write(content) || !temp->file.close()) {
      (void)platform::removeFile(temp->path);
      return std::nullopt;
    }
    return temp->path;
  }

  // A paid call: a quote this server made, unexpired, under the caps, and accepted by the person where
  // the client can ask.
  void paid(std::unique_ptr<Call> call) {
    // The checks run from cheap to costly, and no person is asked before the quote is known,
    // unexpired and within the caps.
    if (!spending.allowed()) return refuse(*call, failure(Code::SpendingNotAllowed));
    const Value* q = member(call->arguments, kQuoteMember);
    if (q == nullptr || !q->isString()) {
      end(*call);
      return send(errorLine(call->id, kInvalidParams, "quote must be a string"));
    }
    // A malformed id and an unknown one look the same here, and both are refused as unknown.
    call->quote = store.find(q->text());
    if (!call->quote) return refuse(*call, failure(Code::QuoteUnknown));
    if (call->quote->expires <= platform::now()) return refuse(*call, failure(Code::QuoteExpired));
    const Value* given = member(call->arguments, "idempotency_key");
    // Derived from the tool and the quote, so repeating the same purchase gives the same key, even
    // after a restart. The prefix has 10 characters and the digest part 40, so the key has 50.
    call->key =
        given != nullptr && given->isString()
            ? given->text()
            : "kelto-mcp-" + platform::sha256Hex(call->tool->name + ":" + call->quote->id).substr(0, 40);
    // Over a cap, nobody is asked.
    {
      // Tried on a copy that is thrown away with the block. The real reservation waits for submit,
      // so an unanswered form takes nothing from the caps.
      Spending trial = spending;
      if (auto ok = trial.reserve(call->quote->id, call->quote->points); !ok)
        return refuse(*call, ok.error());
    }
    // A client that cannot show a form is not asked; the operator's switch and the caps alone
    // decide.
    if (!call->era.formElicitation) return submit(std::move(call));
    const std::string state = statePayload(*call);
    if (call->era.stateless) {
      const Value* sealed = member(call->params, "requestState");
      // First round: the answer asks for input and the call ends here. The host then sends the
      // whole call again with the sealed state and the reply, so the server keeps nothing in
      // between.
      if (sealed == nullptr) {
        Value r = Value::object();
        r.add("inputRequests", Value::object().add(std::string(kConfirm), elicitation(*call, false)));
        r.add("requestState", text(seal.close(state)));
        send(resultLine(call->id, finish(std::move(r), call->era, "input_required")));
        return end(*call);
      }
      auto opened = sealed->isString() ? seal.open(sealed->text()) : std::nullopt;
      // The state is built anew from the repeated call, so a reply given for one price cannot be
      // used with another quote, tool, key or set of arguments.
      if (!opened || *opened != state) return refuse(*call, failure(Code::RequestStateInvalid));
      const Value* responses = member(call->params, "inputResponses");
      const Value* reply = responses != nullptr ? member(*responses, kConfirm) : nullptr;
      if (reply == nullptr || !accepted(*reply)) return refuse(*call, failure(Code::PriceDeclined));
      return submit(std::move(call));
    }
    const std::string id = "kelto-mcp-" + std::to_string(nextRequest++);
    // elicitation returns method and then params, and this takes the last member; params must
    // therefore stay the last one added there.
    send(requestLine(text(id), "elicitation/create", elicitation(*call, true).members().back().value));
    // Waits outside the running list, so an undecided person does not take up a child slot.
    confirming.emplace(id, std::move(call));
  }

  // What the request state binds: the tool, the quote, the key and the arguments.
  std::string statePayload(const Call& call) const {
    Value v = Value::object();
    v.add("tool", text(call.tool->name));
    v.add("quote", text(call.quote->id));
    v.add("key", text(call.key));
    // A digest binds the arguments without making the state grow with them.
    v.add("arguments", text(platform::sha256Hex(json::write(call.arguments))));
    return json::write(v);
  }

  // The form asking the person to accept the exact price; {method, params} for an input request.
  Value elicitation(const Call& call, bool handshakeForm) {
    const KeptQuote& q = *call.quote;
    // The price is printed exactly, with no rounding between what is shown and what is reserved;
    // the yuan sum appears only if the quote had one for every line.
    std::string message =
        "确认提交付费任务：模型 " + q.modelId + "，报价 " + q.id + "，" + amountText(q.points) + " 积分";
    if (q.yuan) message += "（" + amountText(*q.yuan) + " 元）";
    message += "，报价于 " + q.expiresAt + " 过期。接受后才会提交。";
    Value schema = Value::object();
    schema.add("type", text("object"));
    schema.add("properties", Value::object().add("accept", Value::object()
                                                               .add("type", text("boolean"))
                                                               .add("title", text("接受此价格"))
                                                               .add("description", text(message))));
    Value params = Value::object();
    // Left out in a single case: the handshake form for a client of the second version in the
    // list.
    if (!handshakeForm || call.era.version != kHandshakeVersions[1]) params.add("mode", text("form"));
    params.add("message", text(message));
    params.add("requestedSchema", std::move(schema));
    return Value::object().add("method", text("elicitation/create")).add("params", std::move(params));
  }

  void submit(std::unique_ptr<Call> call) {
    // Reserved for real only now, and checked again, because other calls may have used up the caps
    // while the form was open.
    if (auto ok = spending.reserve(call->quote->id, call->quote->points); !ok)
      return refuse(*call, ok.error());
    call->reserved = true;
    auto path = stage(call->quote->json);
    if (!path) {
      // The child was never queued, so nothing can have been bought and the price goes back.
      spending.release(call->quote->id);
      return refuse(*call, InternalError());
    }
    call->temps.push_back(*path);
    // The child is given the kept quote record itself, so what is bought is what was priced and
    // not something the host passes along.
    std::vector<std::string> extra = {"--input=@" + *path};
    if (member(call->arguments, "idempotency_key") == nullptr)
      extra.push_back("--idempotency-key=" + call->key);
    call->argv.insert(call->argv.begin() + 2, extra.begin(), extra.end());
    start(std::move(call));
  }

  // Starts no child itself: the next turn of the loop does, once fewer than maxChildren are
  // running. Handlers may therefore call it at any point.
  void start(std::unique_ptr<Call> call) { queued.push_back(std::move(call)); }

  void startQueued() {
    while (!queued.empty() && running.size() < settings.maxChildren) {
      std::unique_ptr<Call> call = std::move(queued.front());
      queued.pop_front();
      std::vector<std::string> env;
      if (call->explaining) env.push_back("KELTO_DEBUG=1");
      // A transfer the host follows reports its bytes on a pipe of its own.
      const bool feeds = call->progressToken && !call->explaining &&
                         (call->tool->uploads || call->tool->role == Role::Download);
      if (feeds) env.push_back(std::string(qiv::kFeedVariable) + "=" + std::to_string(kFeedDescriptor));
      auto child = platform::Child::start(settings.kelto, call->argv, env, feeds ? kFeedDescriptor : -1);
      if (!child) {
        // Without a child nothing was submitted, so a price taken earlier is given back. The loop
        // then goes on with the next queued call.
        if (call->reserved) spending.release(call->quote->id);
        refuse(*call, failure(Code::KeltoUnavailable));
        continue;
      }
      call->child = std::make_unique<platform::Child>(std::move(*child));
      call->streamsOpen = call->child->streams();
      // Counted from the start of the child and not from the call's arrival, so time spent in the
      // queue is not reported as waiting.
      call->started = Clock::now();
      call->nextProgress = call->started + kProgressEvery;
      if (call->tool->uploads && call->bytes > 0) {
        notifyProgress(*call, 0, "上传开始", static_cast<double>(call->bytes));
      } else {
        notifyProgress(*call, 0, "started");
      }
      running.push_back(std::move(call));
    }
  }

  void notifyProgress(Call& call, double progress, std::string message, std::optional<double> total = {}) {
    if (!call.progressToken || call.cancelled) return;
    // Progress has to rise from one message to the next. If 12 was told last and 10 comes now, 13
    // is sent; this also covers a second run, which starts at 0 again.
    if (progress <= call.progress && call.progress > 0) progress = call.progress + 1;
    call.progress = progress;
    Value p = Value::object();
    p.add("progressToken", *call.progressToken);
    p.add("progress", Value::number(json::formatDouble(progress)));
    if (total) p.add("total", Value::number(json::formatDouble(*total)));
    p.add("message", text(std::move(message)));
    send(notificationLine("notifications/progress", std::move(p)));
  }

  // Bytes sent or received, from the child's feed; only ever more than the host was last told.
  void notifyBytes(Call& call, std::uint64_t done, std::uint64_t total, std::string message) {
    // Drops a count that is not higher, where notifyProgress would raise it: a made-up number of
    // bytes would be wrong. This also makes the closing message at the end of a transfer harmless
    // if the feed already told the total.
    if (!call.progressToken || call.cancelled || static_cast<double>(done) <= call.progress) return;
    call.progress = static_cast<double>(done);
    Value p = Value::object();
    p.add("progressToken", *call.progressToken);
    p.add("progress", Value::number(std::to_string(done)));
    p.add("total", Value::number(std::to_string(total)));
    p.add("message", text(std::move(message)));
    send(notificationLine("notifications/progress", std::move(p)));
  }

  void onFeed(Call& call, std::string_view bytes) {
    // A read may end in the middle of a line, so the rest stays for the next one.
    call.feed.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = call.feed.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto line = qiv::readFeedLine(std::string_view(call.feed).substr(start, nl - start));
      // Checking the file before a resumed upload counts its bytes too, but sends none of them.
      if (!line || line->total == 0 || (line->phase != "upload" && line->phase != "download")) continue;
      notifyBytes(call, line->done, line->total, line->phase == "upload" ? "已上传" : "已下载");
    }
    // Only after the loop, because the parsed lines are views into this buffer.
    call.feed.erase(0, start);
    // What is left has no newline yet; beyond 256 bytes it is dropped, which keeps the buffer
    // small if the line never ends.
    if (call.feed.size() > kMaxFeedLine) call.feed.clear();
  }

  void onTimers() {
    const auto now = Clock::now();
    for (auto& c : running) {
      // Only waits are timed. Transfers report bytes through the feed, and the follow-up after a
      // wait is a short command.
      if (c->tool->role != Role::Wait || c->followUp || now < c->nextProgress) continue;
      // Counted from now and not from the missed moment, so a delayed turn of the loop sends one
      // message and not several in a row.
      c->nextProgress = now + kProgressEvery;
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - c->started).count();
      notifyProgress(*c, static_cast<double>(waited),
                     "任务仍在进行，已等待 " + std::to_string(waited) + " 秒",
                     static_cast<double>(c->maxWait));
    }
  }

  // The end of a call that was not answered with a result of kelto's.
  void refuse(Call& call, const Error& e) { answer(call, errorEnvelope(e), true); }

  void answer(Call& call, Value envelope, bool isError, std::vector<Value> extraContent = {}) {
    if (!call.cancelled) {
      Value content = Value::array();
      // The text copy is written first, since the envelope itself is moved into the result further
      // down.
      std::string copy = json::write(envelope);
      if (isError) {
        const Value* e = member(envelope, "error");
        const Value* code = e != nullptr ? member(*e, "code") : nullptr;
        const Value* message = e != nullptr ? member(*e, "message") : nullptr;
        // Puts a readable line such as "USAGE_ERROR: message" before the JSON, for hosts that show
        // only the text.
        if (code != nullptr && message != nullptr) copy = code->text() + ": " + message->text() + "\n" + copy;
      }
      content.push(Value::object().add("type", text("text")).add("text", text(std::move(copy))));
      for (Value& v : extraContent) content.push(std::move(v));
      Value r = Value::object();
      r.add("content", std::move(content));
      r.add("structuredContent", std::move(envelope));
      r.add("isError", Value::boolean(isError));
      send(resultLine(call.id, finish(std::move(r), call.era)));
    }
    // Runs for a cancelled call too, so its staged files go even though nothing is sent.
    end(call);
  }

  void end(Call& call) {
    for (const std::string& t : call.temps) (void)platform::removeFile(t);
    // Emptied so that ending a call twice does no harm.
    call.temps.clear();
  }

  // kelto's one envelope on its standard output; nullopt when it printed none.
  static std::optional<Value> envelopeOf(const std::string& out) {
    // The whole output must be one JSON object with data or error; a second document or stray text
    // around it makes it unreadable.
    auto doc = json::parse(out);
    if (!doc || !doc->isObject()) return std::nullopt;
    if (member(*doc, "data") == nullptr && member(*doc, "error") == nullptr) return std::nullopt;
    return doc;
  }

  // Adds kelto's debug line naming what broke a usage error to the envelope's error, as its detail.
  static void explain(Value& envelope, const std::string& err) {
    const std::string prefix = "kelto debug: " + std::string(kUsageError) + ": ";
    const std::size_t at = err.find(prefix);
    if (at == std::string::npos) return;
    const std::size_t start = at + prefix.size();
    // If the line has no newline, find gives npos and the length becomes huge, which substr cuts
    // to the end of the text.
    const std::string reason = err.substr(start, err.find('\n', start) - start);
    for (json::Member& m : envelope.members()) {
      if (m.name == "error" && m.value.isObject()) m.value.add("detail", text(reason));
    }
  }

  static void markRetryable(Value& envelope) {
    for (json::Member& m : envelope.members()) {
      if (m.name != "error" || !m.value.isObject()) continue;
      for (json::Member& e : m.value.members()) {
        // Changes the member where it exists and does not add one.
        if (e.name == "retryable") e.value = Value::boolean(true);
      }
    }
  }

  // Empty for a successful envelope, so comparing the result with a code is false without a
  // separate check.
  static std::string errorCode(const Value& envelope) {
    const Value* e = member(envelope, "error");
    const Value* code = e != nullptr && e->isObject() ? member(*e, "code") : nullptr;
    return code != nullptr && code->isString() ? code->text() : "";
  }

  void onEnded(std::unique_ptr<Call> call) {
    (void)call->child->wait();
    // The old child goes before a possible second run, for which startQueued creates a new one in
    // the same call.
    call->child.reset();
    auto envelope = envelopeOf(call->out);
    // A cancelled paid call keeps its price taken, because the task may go on without us.
    if (call->cancelled) {
      end(*call);
      return;
    }
    if (!envelope) {
      if (call->reserved) spending.release(call->quote->id);
      return refuse(*call, failure(Code::KeltoAnswerInvalid));
    }
    const std::string code = errorCode(*envelope);
    const bool failed = member(*envelope, "error") != nullptr;
    const Role role = call->tool->role;
    // A failed submission gives its price back, except an unconfirmed one: there the task may
    // exist, so the amount has to stay counted.
    if (role == Role::Paid && failed && code != kUnconfirmed) spending.release(call->quote->id);
    // kelto asks for the same command again after an unconfirmed submission; for a host that is what
    // retryable says.
    if (code == kUnconfirmed) markRetryable(*envelope);
    if (role == Role::MakesQuote && !failed) {
      const Value* data = member(*envelope, "data");
      auto kept = data != nullptr ? readQuote(json::write(*data)) : std::nullopt;
      // A quote that could not be stored is still shown to the host, but a paid call will not find
      // it, so it cannot be spent.
      if (!kept || !store.save(*kept)) {
        diagnose("the quote could not be kept");
      }
    }
    // The first usage error runs the same command again with debugging on. The staged files are
    // still there because end has not been called, and the front of the queue makes it the next to
    // start.
    if (code == kUsageError && !call->explaining) {
      call->explaining = true;
      call->usage = std::move(*envelope);
      call->out.clear();
      call->err.clear();
      queued.push_front(std::move(call));
      return;
    }
    if (call->explaining) {
      // The second run only supplies its error output; the envelope returned to the host is the
      // one from the first.
      envelope = std::move(*call->usage);
      explain(*envelope, call->err);
    }
    if (role == Role::Wait && !call->followUp && code == "WAIT_INTERRUPTED") {
      // The wait ran out and the task goes on: the host gets the task as it stands.
      call->followUp = true;
      // Asks for the present state of the task in place of the interruption error. A failure of
      // this second command is reported as it is.
      call->argv = {"tasks", "get", "--json", call->taskId};
      // Cleared so that the next envelope is parsed alone; two in one buffer would not be
      // readable.
      call->out.clear();
      call->err.clear();
      queued.push_front(std::move(call));
      return;
    }
    if (role == Role::Wait && call->followUp && !failed) {
      // Tells the host to call again; a wait that saw its task through has no such member.
      envelope->add("nextPollSeconds", Value::number(std::to_string(kNextPollSeconds)));
    }
    if (call->tool->uploads && !failed && call->bytes > 0) {
      // Brings the count to the full size in case the feed stopped short of it.
      notifyBytes(*call, call->bytes, call->bytes, "已上传");
    }
    std::vector<Value> extra;
    if (role == Role::Download && !failed && !call->output.empty()) {
      std::uint64_t size = 0;
      // Read back from the disk after the child has ended, so size and digest describe the file
      // the host will open.
      const std::string sha = fileSha256(call->output, size);
      Value link = Value::object();
      link.add("type", text("resource_link"));
      link.add("uri", text(fileUri(call->output)));
      link.add("name", text(std::string(platform::baseName(call->output))));
      link.add("mimeType", text(platform::mediaTypeFor(platform::extensionOf(call->output))));
      link.add("size", Value::number(std::to_string(size)));
      link.add("_meta", Value::object().add("sha256", text(sha)));
      extra.push_back(std::move(link));
      notifyBytes(*call, size, size, "已下载");
    }
    answer(*call, std::move(*envelope), failed, std::move(extra));
  }

  // ---- sign-in

  Value pendingLogin() const {
    // Needs a sign-in with a known address, which the callers check. It is shaped like kelto's own
    // data envelope.
    Value data = Value::object();
    data.add("status", text("pending"));
    data.add("verificationUri", text(login->uri));
    data.add("userCode", text(login->code));
    return Value::object().add("data", std::move(data));
  }

  void startLogin(std::unique_ptr<Call> call) {
    if (login && login->child) {
      // There is only one sign-in at a time: a second call gets the known address at once, or
      // joins the waiting ones until it is read.
      if (!login->uri.empty()) return answer(*call, pendingLogin(), false);
      login->waiting.push_back(std::move(call));
      return;
    }
    auto child = platform::Child::start(settings.kelto, call->argv);
    if (!child) return refuse(*call, failure(Code::KeltoUnavailable));
    // Created only after the child has started, so a failed start leaves no sign-in behind and the
    // next call may try again.
    login.emplace();
    login->child = std::make_unique<platform::Child>(std::move(*child));
    // Output and error only; a sign-in has no progress feed.
    login->streamsOpen = 2;
    login->waiting.push_back(std::move(call));
  }

  void onLoginErr(std::string_view bytes) {
    login->err.append(bytes);
    if (!login->uri.empty()) return;
    std::size_t start = 0;
    // Reads the collected text from the beginning each time, since the address and the code may
    // arrive in different reads.
    for (std::size_t nl; (nl = login->err.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(login->err.data() + start, nl - start);
      if (l.starts_with(kLoginPrompt)) login->uri = std::string(l.substr(kLoginPrompt.size()));
      if (l.starts_with(kLoginCode)) login->code = std::string(l.substr(kLoginCode.size()));
    }
    if (login->uri.empty() || login->code.empty()) {
      // Elsewhere a filled address means that the prompt is complete, so it is taken back until
      // the code is there as well.
      login->uri.clear();
      return;
    }
    // The calls are answered now while the child keeps running, waiting for the person to approve.
    for (auto& c : login->waiting) answer(*c, pendingLogin(), false);
    login->waiting.clear();
    // The prompt holds the user code; nothing else of it is kept.
    login->err.clear();
  }

  void onLoginEnded() {
    (void)login->child->wait();
    auto envelope = envelopeOf(login->out);
    // Calls are left here only if the child ended before its prompt was read; they get its
    // envelope, each a copy.
    for (auto& c : login->waiting) {
      if (envelope) {
        answer(*c, *envelope, member(*envelope, "error") != nullptr);
      } else {
        refuse(*c, failure(Code::KeltoAnswerInvalid));
      }
    }
    // Clears the way for a new sign-in.
    login.reset();
  }

  // ---- the loop

  int run() {
    // Lets a write to a closed pipe fail instead of ending the process, so that send can notice
    // that the host has gone.
    platform::ignoreBrokenPipe();
    const platform::Context ctx;
    bool stopping = false;
    for (;;) {
      // First in each turn, so calls queued by the handlers of the last turn start before the next
      // wait.
      startQueued();
      if (inputEnded && !stopping) {
        // End of input ends the server once the calls already made have been answered (each is bounded
        // in time); the sign-in kept going stops as Ctrl+C would stop it, and nobody is left to confirm
        // a price.
        stopping = true;
        if (login && login->child) login->child->interrupt();
        confirming.clear();
      }
      if (stopping && running.empty() && queued.empty() && !(login && login->child)) break;
      if (ctx.cancelled()) break;
      std::vector<platform::Child*> children;
      // The order matters: arrivals name a child by its index, running calls come first and the
      // sign-in last. The running list must not change until the arrivals are handled; that holds
      // because onInput only queues calls or interrupts children.
      for (auto& c : running) children.push_back(c->child.get());
      // Noted before input is handled, so that a sign-in begun during this turn is not taken for
      // one of the children waited on.
      const bool loginRunning = login && login->child;
      if (loginRunning) children.push_back(login->child.get());
      auto arrivals = streams.wait(children, kTick);
      std::vector<std::size_t> ended;
      bool loginEnded = false;
      for (platform::Arrival& a : arrivals) {
        if (a.from == platform::Arrival::From::Input) {
          if (a.ended) {
            inputEnded = true;
          } else if (!stopping) {
            onInput(a.bytes);
          }
          continue;
        }
        const bool isLogin = loginRunning && a.child == running.size();
        if (isLogin) {
          if (a.ended) {
            if (--login->streamsOpen == 0) loginEnded = true;
          } else if (a.from == platform::Arrival::From::Out) {
            // Unlike a call's output, extra output of a sign-in is ignored and the child goes on.
            if (login->out.size() < kMaxChildOutput) login->out.append(a.bytes);
          } else {
            onLoginErr(a.bytes);
          }
          continue;
        }
        Call& c = *running[a.child];
        if (a.ended) {
          // Finished when the last stream closes and not when the first does, so no output is
          // missing when the envelope is parsed.
          if (--c.streamsOpen == 0) ended.push_back(a.child);
          continue;
        }
        if (a.from == platform::Arrival::From::Feed) {
          onFeed(c, a.bytes);
          continue;
        }
        std::string& sink = a.from == platform::Arrival::From::Out ? c.out : c.err;
        if (sink.size() + a.bytes.size() > kMaxChildOutput) {
          // The call is not answered here: its streams close after the kill, and it then takes the
          // usual way through onEnded.
          c.child->kill();
          continue;
        }
        sink.append(a.bytes);
      }
      // Highest index first, so the lower indices stay valid.
      std::sort(ended.rbegin(), ended.rend());
      // Taken out of the running list first, because onEnded may put a call back into the queue
      // for a second run.
      std::vector<std::unique_ptr<Call>> done;
      for (std::size_t i : ended) {
        done.push_back(std::move(running[i]));
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (auto& c : done) onEnded(std::move(c));
      if (loginEnded) onLoginEnded();
      onTimers();
    }
    // Children are still running here only after a cancellation; the other exit waits until none
    // is left.
    for (auto& c : running) c->child->kill();
    running.clear();
    return 0;
  }
};

Server::Server(Settings settings, Seal seal, platform::Output& out, platform::Output& err)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(seal), out, err)) {}

// Defined here because destroying the pointer needs the complete Impl, which the header does not
// have.
Server::~Server() = default;

int Server::run() {
  return impl_->run();
}

}  // namespace kelto::mcp
