/*
 * Turns voice records, voice pages and preparation answers into JSON and back, and decides whether
 * what was read can be accepted. Reading and judging are separate steps: a reader does not apply
 * the value rules, so its result still has to pass the matching valid function before it is relied
 * on. A page and a preparation read, write and check their voices through the functions for a
 * single voice, so a rule changed there changes for both. The functions share no state.
 */
#include "voices/preparations.h"

#include "contracts/hash.h"
#include "contracts/one_of.h"
#include "contracts/voice_preparation.h"
#include "json/binding.h"
#include "tasks/patterns.h"
#include "tasks/record_io.h"

namespace kelto::voices {

namespace {

using contracts::oneOf;

// The digits go in as text, so the value does not pass through a double here, which could not hold
// each integer above 2^53.
json::Value integer(std::int64_t n) {
  return json::Value::number(std::to_string(n));
}

}  // namespace

json::Value ownedVoiceValue(const OwnedVoice& v) {
  json::Value o = json::Value::object();
  o.add("createdAt", tasks::timeValue(v.createdAt));
  if (v.expiresAt) o.add("expiresAt", tasks::timeValue(*v.expiresAt));
  o.add("generation", integer(v.generation))
      .add("id", json::Value::string(v.id))
      .add("modelId", json::Value::string(v.modelId))
      .add("procurement", json::Value::string(v.procurement));
  // Tests presence, not value: a count of 0 is written as 0, and only an unset count is left out.
  if (v.remainingTrainings) o.add("remainingTrainings", integer(*v.remainingTrainings));
  o.add("source", json::Value::string(v.source))
      .add("state", json::Value::string(v.state))
      .add("updatedAt", tasks::timeValue(v.updatedAt));
  return o;
}

json::Value ownedVoiceListValue(const OwnedVoiceList& l) {
  json::Value items = json::Value::array();
  for (const OwnedVoice& v : l.items) items.push(ownedVoiceValue(v));
  json::Value o = json::Value::object();
  o.add("items", std::move(items)).add("nextCursor", json::Value::string(l.nextCursor));
  return o;
}

json::Value voicePreparationValue(const VoicePreparation& p) {
  json::Value o = json::Value::object();
  o.add("asset", contracts::inputAssetValue(p.asset))
      .add("operation", json::Value::string(p.operation))
      .add("requestHash", json::Value::string(p.requestHash))
      .add("voice", ownedVoiceValue(p.voice));
  return o;
}

std::optional<OwnedVoice> readOwnedVoice(const json::Value* v) {
  // An empty record is a success here, not an error. It is validVoice that turns it down, since
  // its empty id is no voice id.
  if (v == nullptr || v->isNull()) return OwnedVoice{};
  json::Fields f(*v, json::Mode::Strict);
  OwnedVoice o;
  o.createdAt = f.read("createdAt", contracts::readTimestamp);
  o.expiresAt = f.optional("expiresAt", contracts::readTimestamp);
  o.generation = f.integer("generation");
  o.id = f.text("id");
  o.modelId = f.text("modelId");
  o.procurement = f.text("procurement");
  o.remainingTrainings = f.optional("remainingTrainings", json::readInt64);
  o.source = f.text("source");
  o.state = f.text("state");
  o.updatedAt = f.read("updatedAt", contracts::readTimestamp);
  // One check after the last read covers the fields together, so the partly filled record never
  // leaves the function when one of them failed.
  if (!f.ok()) return std::nullopt;
  return o;
}

std::optional<OwnedVoiceList> readOwnedVoiceList(const json::Value* v) {
  if (v == nullptr || v->isNull()) return OwnedVoiceList{};
  json::Fields f(*v, json::Mode::Strict);
  OwnedVoiceList l;
  l.items = f.list("items", readOwnedVoice);
  l.nextCursor = f.text("nextCursor");
  if (!f.ok()) return std::nullopt;
  return l;
}

std::optional<VoicePreparation> readVoicePreparation(const json::Value* v) {
  if (v == nullptr || v->isNull()) return VoicePreparation{};
  json::Fields f(*v, json::Mode::Strict);
  VoicePreparation p;
  p.asset = f.read("asset", contracts::readInputAsset);
  p.operation = f.text("operation");
  p.requestHash = f.text("requestHash");
  p.voice = f.read("voice", readOwnedVoice);
  if (!f.ok()) return std::nullopt;
  return p;
}

bool voiceId(std::string_view s) {
  return contracts::prefixedId(s, "voc_");
}

bool validVoice(const OwnedVoice& v) {
  // The optional members are tested only when present. The times are compared by their time member
  // rather than as text: an update at 11:04:06+08:00 is 03:04:06Z, one second after a creation at
  // 03:04:05Z, and passes. Equal times pass too.
  return voiceId(v.id) && v.modelId == contracts::kVoiceCloneModel && v.generation >= 0 &&
         oneOf(v.procurement, {"prepaid", "postpaid"}) &&
         (!v.remainingTrainings || *v.remainingTrainings >= 0) && v.source == "recorded_status" &&
         oneOf(v.state, {"ready", "active", "failed", "expired", "unknown", "prepared", "training"}) &&
         !v.createdAt.zero() && (!v.expiresAt || !v.expiresAt->zero()) && !v.updatedAt.zero() &&
         v.updatedAt.time >= v.createdAt.time;
}

bool validVoicePage(const OwnedVoiceList& page, std::string_view after, int limit) {
  // The sign is tested before the cast, because -1 as a size_t would become the largest value and
  // let a page of whatever length through.
  if (limit < 0 || page.items.size() > static_cast<std::size_t>(limit)) return false;
  if (!page.nextCursor.empty() && !voiceId(page.nextCursor)) return false;
  std::string_view previous = after;  // any id is greater than an empty cursor
  for (const OwnedVoice& v : page.items) {
    // Strictly greater also rules out a duplicate id and the voice named by the cursor itself, so
    // following the pages cannot return to a voice already seen. The view in previous stays valid
    // because the page is not changed during the loop.
    if (!validVoice(v) || v.id <= previous) return false;
    previous = v.id;
  }
  // A cursor on an empty page is refused, as it would give the caller no progress; the emptiness
  // test also guards back(). With voices A and B on the page, only B or an empty cursor is
  // accepted.
  return page.nextCursor.empty() || (!page.items.empty() && page.nextCursor == page.items.back().id);
}

bool validPreparation(const VoicePreparation& p, const ExpectedPreparation& expected) {
  // The voice id is compared only if the request named one; for a new voice it is first learned
  // from this answer. The last two conditions are narrower than validVoice, which would also
  // accept a prepaid voice or one already in training.
  return p.operation == expected.operation && p.asset.id == expected.asset.id &&
         p.asset.versionId == expected.asset.versionId && p.requestHash == expected.requestHash &&
         validVoice(p.voice) && (!expected.voiceId || p.voice.id == *expected.voiceId) &&
         p.voice.generation == expected.generation && p.voice.state == "prepared" &&
         p.voice.procurement == "postpaid";
}

}  // namespace kelto::voices
