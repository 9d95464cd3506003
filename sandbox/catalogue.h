// The model catalogue the media API serves: the text of catalogue.json, checked at start against every
// rule kelto applies to a catalogue, in its published form and in its draft form.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/document.h"

namespace kelto::sandbox {

// What pricing and the task routes need to know of a model, as published.
struct ModelFacts {
  std::string status;
  bool executable = false;   // in the published form; no model of the draft is executable
  std::string cancellation;  // supported, before_submission, unsupported, unverified
  std::string capabilityVersion;
  std::string upstreamModelId;  // the model's own id when the catalogue names none
};

class Catalogue {
 public:
  // Reads and checks a catalogue in the published form; the error names the first broken rule.
  static std::expected<Catalogue, std::string> load(std::string_view text);
  // The catalogue compiled in from catalogue.json.
  static std::expected<Catalogue, std::string> builtIn();

  // The whole catalogue as compact JSON, published or as a draft.
  const std::string& listJson(bool draft) const { return draft ? draftJson_ : publishedJson_; }
  // One model as compact JSON; nullptr when no model has that id (ids compare byte for byte).
  const std::string* modelJson(bool draft, std::string_view id) const;
  // The published facts of a model; nullptr when no model has that id.
  const ModelFacts* facts(std::string_view id) const;

 private:
  struct Forms {
    std::string published;
    std::string draft;
    ModelFacts facts;
  };
  std::string publishedJson_;
  std::string draftJson_;
  std::map<std::string, Forms, std::less<>> models_;
};

// The model id rule: 1 to 200 of A-Z a-z 0-9 - . _, and neither "." nor "..".
bool validModelId(std::string_view id);

// nullopt when the record keeps every rule (members exactly and in order, types, enumerations, unique
// ids, no executable model in a draft); else a short description of the first broken rule.
std::optional<std::string> catalogueProblem(const json::Value& catalog);
std::optional<std::string> modelProblem(const json::Value& model);

// The draft form: publicationStatus "scope_draft" and no model executable.
json::Value draftOf(const json::Value& catalog);

}  // namespace kelto::sandbox
