/*
 * Reads, checks and writes quote requests. DecodeQuoteInput goes from the whole to the parts: raw
 * text first, then member names, types and value rules, and last the assets and the voice, so
 * later steps can rely on what earlier ones proved. EncodeQuoteInput writes the members by hand,
 * because options goes out as its own text and not as a rebuilt value. Both directions use the
 * small asset and voice helpers.
 */
#include "contracts/quote.h"

#include <algorithm>
#include <array>
#include <set>

#include "contracts/amount.h"
#include "contracts/failure.h"
#include "contracts/hash.h"
#include "contracts/text.h"
#include "json/binding.h"
#include "json/checks.h"
#include "json/tokenizer.h"
#include "json/writer.h"

namespace kelto::contracts {

namespace {

constexpr std::size_t kMaxModelId = 200;
constexpr std::size_t kMaxBudget = 64;
constexpr std::size_t kMaxRef = 200;  // asset version id, voice id

// The names a request may have. voice is the one that DecodeQuoteInput does not also require, so
// it alone may be left out.
constexpr std::array<std::string_view, 6> kRequestFields = {"assets",  "budgetPoints", "modelId",
                                                            "options", "prompt",       "voice"};

Error invalidInput() {
  return failure(Code::InputInvalid);
}

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool modelIdForm(std::string_view s) {
  // The empty test must come before s[0] is read. The first character has the narrower rule:
  // "img-1" passes and "-m" does not.
  if (s.empty() || s.size() > kMaxModelId || !alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool positiveBudget(std::string_view s) {
  // A digit from 1 to 9 shows that the decimal is above zero without converting it, so no
  // precision is lost: "0.000" has none and fails, "0.5" passes.
  return s.size() <= kMaxBudget && decimalPattern(s) &&
         std::any_of(s.begin(), s.end(), [](char c) { return c >= '1' && c <= '9'; });
}

// One JSON value of any depth: the tokenizer does not recurse.
bool wellFormed(std::string_view text) {
  json::Tokenizer reader(text);
  while (auto tok = reader.next()) {
    // Success needs the End token. When next() yields nothing before it, the loop ends and the
    // text is refused.
    if (tok->kind == json::TokenKind::End) return true;
  }
  return false;
}

// Drops the white space between tokens of well-formed JSON. Inside strings the escapes stay as
// written, except that <, >, & and U+2028/U+2029 are escaped as every written string has them.
std::string compact(std::string_view text) {
  std::string out;
  // A first guess, not a bound: one & inside a string grows to six characters.
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      out += text[++i];  // well-formed: an escape always has its next character
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      // The two separators differ in their third byte, A8 or A9. Adding 2 here and 1 in the loop
      // steps over all three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool exactMembers(const json::Value& v, std::string_view a, std::string_view b) {
  // Two members that match both names leave no room for a repeat, an extra or another letter case,
  // which readInputAsset and readInputVoice alone would accept in a name.
  if (!v.isObject() || v.members().size() != 2) return false;
  const auto& m = v.members();
  return (m[0].name == a && m[1].name == b) || (m[0].name == b && m[1].name == a);
}

}  // namespace

bool assetId(std::string_view s) {
  return prefixedId(s, "ast_");
}

std::optional<std::string> CompactJSON(std::string_view text) {
  if (!wellFormed(text)) return std::nullopt;
  return compact(text);
}

std::optional<InputAsset> readInputAsset(const json::Value* v) {
  if (v == nullptr || v->isNull()) return InputAsset{};
  json::Fields f(*v, json::Mode::Strict);
  return f.result(InputAsset{.id = f.text("id"), .versionId = f.text("versionId")});
}

std::optional<InputVoice> readInputVoice(const json::Value* v) {
  if (v == nullptr || v->isNull()) return InputVoice{};
  json::Fields f(*v, json::Mode::Strict);
  return f.result(InputVoice{.generation = f.integer("generation"), .id = f.text("id")});
}

json::Value inputAssetValue(const InputAsset& a) {
  json::Value v = json::Value::object();
  v.add("id", json::Value::string(a.id)).add("versionId", json::Value::string(a.versionId));
  return v;
}

json::Value inputVoiceValue(const InputVoice& voice) {
  json::Value v = json::Value::object();
  v.add("generation", json::Value::number(std::to_string(voice.generation)))
      .add("id", json::Value::string(voice.id));
  return v;
}

std::optional<std::string> EncodeQuoteInput(const QuoteCreateRequest& r) {
  // The text null is itself well-formed, so unset options still encode, but DecodeQuoteInput
  // refuses a null member.
  const std::string_view options = r.options.empty() ? std::string_view("null") : r.options;
  if (!wellFormed(options)) return std::nullopt;
  json::Value assets = json::Value::array();
  for (const InputAsset& a : r.assets) assets.push(inputAssetValue(a));
  std::string out = "{\"assets\":";
  out += json::write(assets);
  out += ",\"budgetPoints\":";
  json::appendQuoted(out, r.budgetPoints);
  out += ",\"modelId\":";
  json::appendQuoted(out, r.modelId);
  out += ",\"options\":";
  out += compact(options);
  out += ",\"prompt\":";
  json::appendQuoted(out, r.prompt);
  if (r.voice) {
    out += ",\"voice\":";
    out += json::write(inputVoiceValue(*r.voice));
  }
  out += '}';
  return out;
}

Result<QuoteCreateRequest> DecodeQuoteInput(std::string_view text) {
  if (text.empty() || text.size() > kMaxQuoteInput || !validUtf8(text) || !json::uniqueObject(text)) {
    return std::unexpected(invalidInput());
  }
  auto doc = json::parse(text);
  if (!doc || !doc->isObject()) return std::unexpected(invalidInput());

  // Exact names only, none of them null; uniqueObject already ruled out repeats.
  for (const std::string_view name : {"modelId", "prompt", "options", "assets", "budgetPoints"}) {
    const auto& ms = doc->members();
    if (std::none_of(ms.begin(), ms.end(), [&](const json::Member& m) { return m.name == name; })) {
      return std::unexpected(invalidInput());
    }
  }
  for (const json::Member& m : doc->members()) {
    if (std::find(kRequestFields.begin(), kRequestFields.end(), m.name) == kRequestFields.end() ||
        m.value.isNull()) {
      return std::unexpected(invalidInput());
    }
  }

  json::Fields f(*doc, json::Mode::Strict);
  // Both dereferences rely on the loops above, which proved these members present and not null.
  // voice may be absent, so its pointer is kept and tested later.
  const json::Value& assets = *f.value("assets");
  const json::Value& options = *f.value("options");
  const json::Value* voice = f.value("voice");
  QuoteCreateRequest r;
  r.budgetPoints = f.text("budgetPoints");
  r.modelId = f.text("modelId");
  r.prompt = f.text("prompt");
  if (!f.ok() || !assets.isArray()) return std::unexpected(invalidInput());
  // This is the slice of the input itself, so 1.50 stays 1.50 and white space inside options
  // counts towards kMaxOptions.
  r.options = std::string(json::rawText(text, options));
  if (!modelIdForm(r.modelId) || r.prompt.size() > kMaxPrompt || r.options.size() > kMaxOptions ||
      assets.items().size() > kMaxAssets || !positiveBudget(r.budgetPoints) ||
      !json::uniqueObject(r.options)) {
    return std::unexpected(invalidInput());
  }

  std::set<std::string> seen;
  for (const json::Value& item : assets.items()) {
    auto a = readInputAsset(&item);
    // The null test guards the uses of a after it. The set holds ids without versions, so one
    // asset at versions v1 and v2 is refused as a repeat.
    if (!a || !exactMembers(item, "id", "versionId") || !assetId(a->id) || a->versionId.empty() ||
        a->versionId.size() > kMaxRef || !seen.insert(a->id).second) {
      return std::unexpected(invalidInput());
    }
    r.assets.push_back(std::move(*a));
  }

  if (voice != nullptr) {
    auto v = readInputVoice(voice);
    if (!v || !exactMembers(*voice, "id", "generation") || v->id.empty() || v->id.size() > kMaxRef ||
        v->generation < 1 || v->generation > kMaxVoiceGeneration) {
      return std::unexpected(invalidInput());
    }
    r.voice = std::move(*v);
  }
  return r;
}

}  // namespace kelto::contracts
