/*
 * Fetches the model catalogue or a single model and rebuilds it as a new JSON record once its
 * members have been read and checked. List and Describe go through get to the exchange, whose
 * failures CatalogueRules turns into this client's errors. The text that comes back goes to
 * decoded, which parses it and hands it to decodeCatalog or modelRecord. Both rest on decodeModel,
 * so a model meets the same rules alone or in the list. A breach found while decoding ends in one
 * UpstreamInvalid error that does not say which rule was broken.
 */
#include "catalogue/client.h"

#include <algorithm>
#include <set>

#include "catalogue/failure.h"
#include "contracts/one_of.h"
#include "json/binding.h"
#include "json/writer.h"

namespace kelto::catalogue {

namespace {

using contracts::oneOf;

constexpr auto kExchangeLimit = std::chrono::seconds(15);
constexpr std::size_t kMaxModels = 500;

Error invalidCatalogue() {
  return failure(Code::UpstreamInvalid, "目录响应不符合当前协议");
}

// The catalogue's side of the exchange: its failures, and the server codes it passes on, each with
// this client's own message and the server's retry flag.
class CatalogueRules final : public api::Rules {
 public:
  // Data leaves the switch by break, so the return below it answers for that step and keeps the
  // function defined for a value outside the enum.
  Error failed(const api::Failure& f) const override {
    switch (f.step) {
      case api::Step::Address:
        return failure(Code::ConfigInvalid);
      case api::Step::Request:
        return failure(Code::UsageError);
      case api::Step::Transport:
        return failure(Code::ServiceUnavailable, "服务暂不可用或请求已取消");
      case api::Step::Body:
        return failure(Code::UpstreamInvalid, "响应超过上限或无法读取");
      case api::Step::Envelope:
        return failure(Code::UpstreamInvalid, "服务响应不符合 JSON 协议");
      case api::Step::Status: {
        Error e = failure(Code::ServiceUnavailable, "服务返回非成功状态");
        // Replaces the table's flag, which is true for this code: a 503 stays retryable, a 404
        // does not.
        e.retryable = f.status >= 500;
        return e;
      }
      case api::Step::Data:
        break;
    }
    return failure(Code::UpstreamInvalid, "服务缺少 data");
  }

  // The server's retry flag is kept: the catalogue's answers say themselves whether asking again helps.
  std::optional<Error> passOn(const Error& server) const override {
    auto own = api::passOnListed<Code>(server, serverCode, failure);
    // The table gives the four codes that serverCode lets through a retry flag of false, so
    // without this copy the server's own answer would be lost.
    if (own) own->retryable = server.retryable;
    return own;
  }
};

// A parameter schema is held as a generic object: a repeated name keeps its last value, names print
// sorted, numbers go through a double. nullopt when a number does not fit a double.
std::optional<json::Value> generic(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Number: {
      auto d = json::numberAsDouble(v);
      // One such number refuses the whole schema, however deep it sits, because each level of the
      // recursion returns nullopt in turn.
      if (!d) return std::nullopt;
      // The number is written anew from the double: 1.50 becomes 1.5 and 1e2 becomes 100. Integers
      // above 2^53 can change, as 9007199254740993 is held as 9007199254740992.
      return json::Value::number(json::formatDouble(*d));
    }
    case json::Value::Kind::Array: {
      auto out = json::Value::array();
      for (const auto& item : v.items()) {
        auto g = generic(item);
        if (!g) return std::nullopt;
        out.push(std::move(*g));
      }
      return out;
    }
    case json::Value::Kind::Object: {
      std::vector<json::Member> members;
      for (const auto& m : v.members()) {
        auto g = generic(m.value);
        if (!g) return std::nullopt;
        // {"a":1,"b":2,"a":3} ends with a single "a" of 3. The value was converted before this
        // search, so a number out of range refuses the schema even where a later member of the
        // same name would replace it.
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const json::Member& x) { return x.name == m.name; });
        if (same != members.end()) {
          same->value = std::move(*g);
        } else {
          members.push_back({m.name, std::move(*g)});
        }
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
      return json::Value::object(std::move(members));
    }
    // Strings, booleans and null have nothing to normalise.
    default:
      return v;
  }
}

json::Value stringList(const std::vector<std::string>& items) {
  auto out = json::Value::array();
  for (const auto& s : items) out.push(json::Value::string(s));
  return out;
}

// The id and the executable flag are kept beside the record so that decodeCatalog can apply its
// rules across entries without searching the finished JSON.
struct Model {
  std::string id;
  bool executable = false;
  json::Value record;  // in output form
};

// Decodes and checks one catalogue entry.
std::optional<Model> decodeModel(const json::Value& v) {
  if (v.isNull()) return std::nullopt;  // an empty record fails the rules below anyway
  // Reading carries on past a bad member and the verdict is asked for once, at f.ok(); the values
  // read below mean nothing before that check.
  json::Fields f(v, json::Mode::Strict);
  // The lists are present and not null.
  const auto list = [&f](std::string_view name) {
    // The refusal marks the whole reader, so f.ok() fails later even though a list is still
    // returned here. An empty list passes.
    if (!f.has(name)) f.refuse();
    return f.texts(name);
  };
  const std::vector<std::string> billingUnits = list("billingUnits");
  const std::string cancellation = f.text("cancellation");
  const std::string capabilityVersion = f.text("capabilityVersion");
  const std::string category = f.text("category");
  const std::vector<std::string> examples = list("examples");
  const bool executable = f.flag("executable");
  const std::string id = f.text("id");
  const std::string name = f.text("name");
  const json::Value* parameterSchema = f.value("parameterSchema");
  const std::string pricingStatus = f.text("pricingStatus");
  const std::vector<std::string> promptNotes = list("promptNotes");
  const std::string provider = f.text("provider");
  const std::string region = f.text("region");
  const std::string status = f.text("status");
  const std::vector<std::string> unverified = list("unverifiedReasons");
  const std::optional<std::string> upstream = f.optional("upstreamModelId", json::readString);
  if (!f.ok() || parameterSchema == nullptr || !parameterSchema->isObject()) return std::nullopt;
  auto schema = generic(*parameterSchema);
  if (!schema) return std::nullopt;
  // The accepted words are closed lists: a new category from the server refuses the model, and
  // with it the whole catalogue, until it is added here. Provider, region and the texts inside the
  // lists have no rule beyond their type, so an empty region passes.
  if (!validModelID(id) || name.empty() || capabilityVersion.empty() ||
      !oneOf(category, {"tts", "image", "video", "voice_clone"}) ||
      !oneOf(status, {"available", "paused", "pending_verification"}) ||
      !oneOf(pricingStatus, {"published", "unavailable", "pending_account_verification"}) ||
      !oneOf(cancellation, {"supported", "unverified", "unsupported", "before_submission"})) {
    return std::nullopt;
  }
  // The order of these calls is the order in which the members print. A new member has to be read
  // above as well as added here.
  auto out = json::Value::object();
  out.add("billingUnits", stringList(billingUnits));
  out.add("cancellation", json::Value::string(cancellation));
  out.add("capabilityVersion", json::Value::string(capabilityVersion));
  out.add("category", json::Value::string(category));
  out.add("examples", stringList(examples));
  out.add("executable", json::Value::boolean(executable));
  out.add("id", json::Value::string(id));
  out.add("name", json::Value::string(name));
  out.add("parameterSchema", std::move(*schema));
  out.add("pricingStatus", json::Value::string(pricingStatus));
  out.add("promptNotes", stringList(promptNotes));
  out.add("provider", json::Value::string(provider));
  out.add("region", json::Value::string(region));
  out.add("status", json::Value::string(status));
  out.add("unverifiedReasons", stringList(unverified));
  // Absent and null are treated alike: the member is left out of the output.
  if (upstream) out.add("upstreamModelId", json::Value::string(*upstream));
  return Model{id, executable, std::move(out)};
}

std::optional<json::Value> decodeCatalog(const json::Value& v) {
  if (v.isNull()) return std::nullopt;
  json::Fields f(v, json::Mode::Strict);
  const json::Value* list = f.value("models");
  const std::string publication = f.text("publicationStatus");
  const std::string version = f.text("version");
  if (!f.ok()) return std::nullopt;
  if (!oneOf(publication, {"published", "scope_draft"}) || version.empty()) return std::nullopt;
  // Exactly 500 entries pass. The size is checked before an entry is decoded, so an oversized list
  // costs no decoding.
  if (list == nullptr || !list->isArray() || list->items().size() > kMaxModels) return std::nullopt;
  const bool draft = publication == "scope_draft";
  std::set<std::string> seen;
  auto models = json::Value::array();
  for (const auto& entry : list->items()) {
    auto m = decodeModel(entry);
    // One bad entry refuses the whole catalogue; there is no partial list. The test of m comes
    // first because the other two read through it. Ids compare byte for byte, so "a" and "A" are
    // two models, and a draft may not hold an executable one.
    if (!m || seen.contains(m->id) || (draft && m->executable)) return std::nullopt;
    seen.insert(m->id);
    models.push(std::move(m->record));
  }
  auto out = json::Value::object();
  out.add("models", std::move(models));
  out.add("publicationStatus", json::Value::string(publication));
  out.add("version", json::Value::string(version));
  return out;
}

// Text that does not parse leaves record empty, just as a refused record does, so both take the
// same error path.
Result<json::Value> decoded(std::string_view data, std::optional<json::Value> (*decode)(const json::Value&)) {
  auto doc = json::parse(data);
  std::optional<json::Value> record;
  if (doc) record = decode(*doc);
  if (!record) return std::unexpected(invalidCatalogue());
  return std::move(*record);
}

// Gives decodeModel the signature that decoded expects. The id and flag are dropped, since the
// rules that need them concern a whole catalogue.
std::optional<json::Value> modelRecord(const json::Value& v) {
  auto m = decodeModel(v);
  if (!m) return std::nullopt;
  return std::move(m->record);
}

constexpr std::string_view kModelsPath = "/v1/models";

}  // namespace

bool validModelID(std::string_view id) {
  // The id becomes a path segment in Describe, where "." and ".." would have a meaning of their
  // own. The characters allowed below include no "/", "?" or "%", so a valid id needs no escaping.
  // The length is counted in bytes.
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

Result<json::Value> DecodeCatalogue(std::string_view data) {
  return decoded(data, decodeCatalog);
}

Result<json::Value> DecodeModel(std::string_view data) {
  return decoded(data, modelRecord);
}

// The exchange is built from http_ and clock_, so the class must go on declaring it after them:
// members are initialised in declaration order, whatever the order written here.
Client::Client(const config::Public& cfg, const platform::Lookup& lookup)
    : http_(lookup), clock_(platform::systemClock()), exchange_(cfg.apiUrl, http_, clock_) {}

Result<std::string> Client::get(const platform::Context& ctx, std::string_view path) const {
  // The time limit is given anew to each call, and the rules object lasts only until the call
  // returns.
  auto answer = exchange_.call(ctx, {.path = path, .limit = kExchangeLimit}, CatalogueRules{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->dataText);
}

Result<json::Value> Client::List(const platform::Context& ctx) const {
  auto data = get(ctx, kModelsPath);
  if (!data) return std::unexpected(std::move(data.error()));
  return DecodeCatalogue(*data);
}

Result<json::Value> Client::Describe(const platform::Context& ctx, std::string_view id) const {
  // The id is appended as it stands, so "m.1" asks for /v1/models/m.1; the caller must have
  // checked it with validModelID.
  auto data = get(ctx, std::string(kModelsPath) + "/" + std::string(id));
  if (!data) return std::unexpected(std::move(data.error()));
  return DecodeModel(*data);
}

}  // namespace kelto::catalogue
