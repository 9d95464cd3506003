/*
 * Checks a catalogue against the media API's rules and keeps it as ready JSON text, in a published
 * and a draft form. Catalogue::load parses the text, runs catalogueProblem over it, derives the
 * draft with draftOf and checks that form too. It then writes out both lists and each model, so
 * later lookups return pointers to strings made once at load. modelProblem judges one record
 * alone, and catalogueProblem adds the rules that span records. The shape check comes first in
 * both, because the later code looks members up by name and load dereferences the results without
 * a null test.
 */
#include "catalogue.h"

#include <array>
#include <set>
#include <span>
#include <vector>

#include "catalogue_data.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

// The number is also spelled out in the "more than 500 models" message, so change both together.
constexpr std::size_t kMaxModels = 500;

constexpr std::array<std::string_view, 3> kCatalogMembers = {"models", "publicationStatus", "version"};
// Alphabetical, and compared position by position, so a new member must go in at its sorted place.
// upstreamModelId has to stay last: modelProblem lets one name off the end be missing.
constexpr std::array<std::string_view, 16> kModelMembers = {
    "billingUnits", "cancellation", "capabilityVersion", "category",       "examples",    "executable",
    "id",           "name",         "parameterSchema",   "pricingStatus",  "promptNotes", "provider",
    "region",       "status",       "unverifiedReasons", "upstreamModelId"};

constexpr std::array<std::string_view, 2> kPublicationStatuses = {"published", "scope_draft"};
constexpr std::array<std::string_view, 4> kCategories = {"tts", "image", "video", "voice_clone"};
constexpr std::array<std::string_view, 3> kStatuses = {"available", "paused", "pending_verification"};
constexpr std::array<std::string_view, 3> kPricingStatuses = {"published", "unavailable",
                                                              "pending_account_verification"};
constexpr std::array<std::string_view, 4> kCancellations = {"supported", "unverified", "unsupported",
                                                            "before_submission"};

// The members in exactly the given order; the last `optionalTail` names may be left out.
bool membersInOrder(const json::Value& v, std::span<const std::string_view> names, std::size_t optionalTail) {
  if (!v.isObject()) return false;
  const auto& members = v.members();
  // The subtraction is unsigned, so optionalTail must not exceed names.size(). For a model, 16
  // names with a tail of 1 admit 15 or 16 members.
  if (members.size() > names.size() || members.size() < names.size() - optionalTail) return false;
  // Comparing by position also catches unknown and repeated names. With 15 members the first 15
  // names must all match, so the one left out can only be upstreamModelId.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != names[i]) return false;
  }
  return true;
}

// Returns a pointer into v, good only while v lives and its members stay put. Callers establish
// that v is an object first.
const json::Value* member(const json::Value& v, std::string_view name) {
  for (const auto& m : v.members()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// Accepts nullptr so that the result of member() can be passed straight in. The match is byte for
// byte: "tts" passes as a category, "TTS" does not.
bool oneOf(const json::Value* v, std::span<const std::string_view> allowed) {
  if (v == nullptr || !v->isString()) return false;
  for (auto a : allowed) {
    if (v->text() == a) return true;
  }
  return false;
}

// An empty list passes; one item that is not a string fails the whole list.
bool stringList(const json::Value* v) {
  if (v == nullptr || !v->isArray()) return false;
  for (const auto& item : v->items()) {
    if (!item.isString()) return false;
  }
  return true;
}

bool nonEmptyString(const json::Value* v) {
  return v != nullptr && v->isString() && !v->text().empty();
}
// Unlike nonEmptyString this lets "" through, which provider and region may be.
bool string(const json::Value* v) {
  return v != nullptr && v->isString();
}

}  // namespace

bool validModelId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  for (char c : id) {
    // Compares single bytes, so each byte of a non-ASCII letter falls outside the ranges and the
    // id is refused. The 200 limit above likewise counts bytes.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> modelProblem(const json::Value& model) {
  // From here on every name but upstreamModelId is known to be present exactly once.
  if (!membersInOrder(model, kModelMembers, 1))
    return "model members are not exactly those of a model, in order";
  const json::Value* id = member(model, "id");
  // Messages name the model by its id even when that id breaks the id rule; "?" stands in when the
  // id is not a string.
  std::string name = id != nullptr && id->isString() ? id->text() : "?";
  auto problem = [&](std::string_view what) { return "model " + name + ": " + std::string(what); };
  if (!string(id) || !validModelId(id->text())) return problem("invalid id");
  if (!nonEmptyString(member(model, "name"))) return problem("empty name");
  if (!oneOf(member(model, "category"), kCategories)) return problem("unknown category");
  if (!oneOf(member(model, "status"), kStatuses)) return problem("unknown status");
  if (!oneOf(member(model, "pricingStatus"), kPricingStatuses)) return problem("unknown pricingStatus");
  if (!oneOf(member(model, "cancellation"), kCancellations)) return problem("unknown cancellation");
  for (std::string_view list : {"billingUnits", "unverifiedReasons", "promptNotes", "examples"}) {
    if (!stringList(member(model, list))) return problem(std::string(list) + " is not a list of strings");
  }
  const json::Value* schema = member(model, "parameterSchema");
  if (schema == nullptr || !schema->isObject()) return problem("parameterSchema is not an object");
  if (!nonEmptyString(member(model, "capabilityVersion"))) return problem("empty capabilityVersion");
  const json::Value* executable = member(model, "executable");
  if (executable == nullptr || !executable->isBool()) return problem("executable is not a boolean");
  if (!string(member(model, "provider")) || !string(member(model, "region"))) {
    return problem("provider or region is not a string");
  }
  const json::Value* upstream = member(model, "upstreamModelId");
  // Leaving the member out is fine, but a JSON null is refused. An empty string passes, and load
  // then treats it like a missing one.
  if (upstream != nullptr && !upstream->isString()) return problem("upstreamModelId is not a string");
  return std::nullopt;
}

std::optional<std::string> catalogueProblem(const json::Value& catalog) {
  if (!membersInOrder(catalog, kCatalogMembers, 0)) {
    return "catalogue members are not exactly models, publicationStatus, version";
  }
  const json::Value* status = member(catalog, "publicationStatus");
  if (!oneOf(status, kPublicationStatuses)) return "unknown publicationStatus";
  if (!nonEmptyString(member(catalog, "version"))) return "empty version";
  const json::Value* models = member(catalog, "models");
  if (models == nullptr || !models->isArray()) return "models is not a list";
  if (models->items().size() > kMaxModels) return "more than 500 models";
  // oneOf has already shown status to be a present string, so it can be dereferenced here.
  bool draft = status->text() == "scope_draft";
  std::set<std::string, std::less<>> seen;
  for (const auto& model : models->items()) {
    if (auto problem = modelProblem(model)) return problem;
    // Relies on modelProblem having passed just above: id is present and a string.
    const std::string& id = member(model, "id")->text();
    // insert reports false for an id already in the set. "m-1" and "M-1" count as two ids.
    if (!seen.insert(id).second) return "model " + id + ": id used twice";
    if (draft && member(model, "executable")->asBool()) return "model " + id + ": executable in a draft";
  }
  return std::nullopt;
}

json::Value draftOf(const json::Value& catalog) {
  // Edits a copy, because load still needs the published form for its own text and facts.
  json::Value out = catalog;
  for (auto& m : out.members()) {
    if (m.name == "publicationStatus") {
      m.value = json::Value::string("scope_draft");
    } else if (m.name == "models" && m.value.isArray()) {
      for (auto& model : m.value.items()) {
        for (auto& field : model.members()) {
          // Replaces the value in place and leaves the member where it is, so the result still
          // passes the order check.
          if (field.name == "executable") field.value = json::Value::boolean(false);
        }
      }
    }
  }
  return out;
}

std::expected<Catalogue, std::string> Catalogue::load(std::string_view text) {
  auto published = json::parse(text);
  if (!published) return std::unexpected("catalogue is not JSON");
  if (auto problem = catalogueProblem(*published)) return std::unexpected(*problem);
  // catalogueProblem also accepts a scope_draft, so the published form needs a test of its own.
  if (member(*published, "publicationStatus")->text() != "published") {
    return std::unexpected("catalogue must be written in its published form");
  }
  json::Value draft = draftOf(*published);
  if (auto problem = catalogueProblem(draft)) return std::unexpected("draft form: " + *problem);

  Catalogue c;
  c.publishedJson_ = json::write(*published);
  c.draftJson_ = json::write(draft);
  const auto& publishedModels = member(*published, "models")->items();
  // draftOf neither adds, drops nor moves models, so index i means the same model in both lists.
  const auto& draftModels = member(draft, "models")->items();
  for (std::size_t i = 0; i < publishedModels.size(); ++i) {
    const json::Value& model = publishedModels[i];
    ModelFacts facts;
    facts.status = member(model, "status")->text();
    facts.executable = member(model, "executable")->asBool();
    facts.cancellation = member(model, "cancellation")->text();
    facts.capabilityVersion = member(model, "capabilityVersion")->text();
    const json::Value* upstream = member(model, "upstreamModelId");
    // A missing or empty upstreamModelId falls back to the model's own id: id "m-1" without one
    // gives "m-1", with "u" it gives "u".
    facts.upstreamModelId =
        upstream != nullptr && !upstream->text().empty() ? upstream->text() : member(model, "id")->text();
    // emplace would silently keep an earlier entry with the same id; catalogueProblem has already
    // ruled out duplicates.
    c.models_.emplace(member(model, "id")->text(),
                      Forms{json::write(model), json::write(draftModels[i]), std::move(facts)});
  }
  return c;
}

std::expected<Catalogue, std::string> Catalogue::builtIn() {
  return load(kCatalogueText);
}

const std::string* Catalogue::modelJson(bool draft, std::string_view id) const {
  // The map's std::less<> lets find take the string_view without building a std::string. The
  // pointers returned stay good while the Catalogue lives, since models_ is filled only in load.
  auto it = models_.find(id);
  if (it == models_.end()) return nullptr;
  return draft ? &it->second.draft : &it->second.published;
}

const ModelFacts* Catalogue::facts(std::string_view id) const {
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : &it->second.facts;
}

}  // namespace kelto::sandbox
