/*
 * Keeps the assets in two maps, records by asset id and asset ids by version id, which are filled
 * and cleared together. Deletion only sets a flag, so the record can still answer a repeated
 * deletion and refuse a new registration of its version. Lookups for a user go through one
 * ownership test, which makes another user's asset look like an unknown one. The bytes stay with
 * the uploads, which a ticket asks for a URL.
 */
#include "asset_records.h"

#include <array>
#include <cstdio>

#include "ids.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

Answer assetNotFound() {
  return errorAnswer(404, "ASSET_NOT_FOUND", "no such asset for this user");
}

}  // namespace

Assets::Record Assets::recordOf(std::string id, const ObjectVersion& object, FileTime createdAt) {
  Record r;
  r.id = std::move(id);
  r.user = object.user;
  r.versionId = object.versionId;
  r.ns = object.ns;
  r.key = object.key;
  r.size = object.size;
  r.contentType = object.contentType;
  r.etag = object.etag;
  // Cut down to whole milliseconds: 12.3456 s is kept as 12.345 s.
  r.createdAt = std::chrono::floor<std::chrono::milliseconds>(createdAt);
  return r;
}

json::Value Assets::valueOf(const Record& r) {
  json::Value v = json::Value::object();
  v.add("contentType", str(r.contentType))
      .add("createdAt", str(formatTime(r.createdAt)))
      .add("etag", str(r.etag))
      .add("id", str(r.id))
      .add("key", str(r.key))
      .add("namespace", str(r.ns))
      .add("size", json::Value::number(std::to_string(r.size)))
      .add("state", str(r.deleted ? "deleted" : "ready"))
      .add("versionId", str(r.versionId));
  return v;
}

// Deleted records are returned too, since remove needs them; other callers must test the flag
// themselves. The pointer leads into the map and holds until reset.
const Assets::Record* Assets::owned(std::string_view user, std::string_view id) const {
  auto it = assets_.find(id);
  return it == assets_.end() || it->second.user != user ? nullptr : &it->second;
}

// The checks run in a fixed order: ownership, an earlier registration, then whether the version is
// still the latest. The namespace and key must match as well as the version, and any mismatch
// gives the same 404.
Answer Assets::registerObject(std::string_view user, std::string_view ns, std::string_view key,
                              std::string_view versionId, const Uploads& uploads, FileTime now) {
  const ObjectVersion* object = uploads.version(versionId);
  if (object == nullptr || object->user != user || object->ns != ns || object->key != key) {
    return errorAnswer(404, "ASSET_NOT_FOUND", "no stored object of this user has this version");
  }
  // Looked up before the latest version is, so an asset registered earlier is still answered with
  // 200 after its key has moved on. The at() below finds its record because both maps are written
  // together.
  if (auto known = byVersion_.find(versionId); known != byVersion_.end()) {
    const Record& r = assets_.at(known->second);
    if (r.deleted) return errorAnswer(409, "ASSET_CONFLICT", "the asset of this version was deleted");
    return dataAnswer(json::write(valueOf(r)));
  }
  const ObjectVersion* current = uploads.latest(ns, key);
  if (current == nullptr || current->versionId != versionId) {
    return errorAnswer(409, "ASSET_VERSION_MISMATCH", "a later version of this object key was stored");
  }
  // A serial in front keeps the ids in registration order, which the list pages follow.
  auto random = randomHex(24);
  // Drawn before the serial advances or a map changes, so a failure here leaves the registry as it
  // was.
  if (!random) return errorAnswer(500, "INTERNAL", "the random source failed", true);
  std::array<char, 16> serial{};
  // Eight digits with leading zeros make text order equal number order: 9, 10 and 16 become
  // 00000009, 0000000a and 00000010. With the closing null they take 9 of the 16 chars.
  std::snprintf(serial.data(), serial.size(), "%08x", ++serial_);
  Record r = recordOf("ast_" + std::string(serial.data()) + *random, *object, now);
  byVersion_[r.versionId] = r.id;
  const std::string id = r.id;
  const Record& stored = assets_.emplace(id, std::move(r)).first->second;
  return dataAnswer(json::write(valueOf(stored)), 201);
}

Answer Assets::get(std::string_view user, std::string_view id) const {
  const Record* r = owned(user, id);
  if (r == nullptr || r->deleted) return assetNotFound();
  return dataAnswer(json::write(valueOf(*r)));
}

Answer Assets::list(std::string_view user, std::string_view after, std::size_t limit) const {
  json::Value items = json::Value::array();
  const Record* last = nullptr;
  bool more = false;
  std::size_t taken = 0;
  // Starts strictly above the cursor, so the last asset of the previous page is not repeated. The
  // cursor's own asset need not exist any more, and an empty cursor starts at the first id.
  for (auto it = assets_.upper_bound(after); it != assets_.end(); ++it) {
    const Record& r = it->second;
    // Skipped before counting, so other users' and deleted assets neither fill the page nor
    // announce a next one.
    if (r.user != user || r.deleted) continue;
    // Only a further asset that would be listed sets the flag. With a limit of 2, a third asset
    // makes the second one's id the cursor; with exactly two assets the loop ends and the cursor
    // stays empty.
    if (taken == limit) {
      more = true;
      break;
    }
    items.push(valueOf(r));
    last = &r;
    ++taken;
  }
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", str(more && last != nullptr ? last->id : ""));
  return dataAnswer(json::write(v));
}

Answer Assets::remove(std::string_view user, std::string_view id, bool inUse) {
  const Record* found = owned(user, id);
  if (found == nullptr) return assetNotFound();
  // The ownership lookup gives a const record, so it is fetched again to be changed.
  Record& r = assets_.at(found->id);
  // The use test applies to the first deletion only; an asset already deleted is answered with 200
  // even if the caller reports it in use.
  if (!r.deleted && inUse) {
    return errorAnswer(409, "ASSET_IN_USE", "a task that has not finished works with this asset");
  }
  // A repeated deletion answers the deletion made before; none is started twice.
  r.deleted = true;
  return dataAnswer(json::write(valueOf(r)));
}

Answer Assets::ticket(std::string_view user, std::string_view id, Uploads& uploads, std::string_view origin,
                      FileTime now) const {
  const Record* r = owned(user, id);
  if (r == nullptr || r->deleted) return assetNotFound();
  // Tested after ownership, so an unknown asset is a 404 even when no file service runs.
  if (origin.empty()) {
    return errorAnswer(503, "QIV_UNAVAILABLE", "the file service is not running in this sandbox", true);
  }
  const ObjectVersion* object = uploads.version(r->versionId);
  // Rounding down keeps the lifetime from exceeding 60 seconds: a ticket made at 12.3456 s ends at
  // 72.345 s.
  const FileTime expires = std::chrono::floor<std::chrono::milliseconds>(now) + kTicketLifetime;
  // A missing object also leaves the URL empty, so the one test below guards every later use of
  // the object pointer.
  auto url = object ? uploads.downloadTarget(r->versionId, origin, expires) : std::nullopt;
  if (!url) return errorAnswer(500, "INTERNAL", "the asset's bytes cannot be reached", true);
  json::Value v = json::Value::object();
  v.add("checksumSha256", str(object->checksum))
      .add("expiresAt", str(formatTime(expires)))
      .add("headers", json::Value::object())
      .add("method", str("GET"))
      .add("size", json::Value::number(std::to_string(object->size)))
      .add("url", json::Value::string(std::move(*url)))
      .add("versionId", str(r->versionId));
  Answer a = dataAnswer(json::write(v));
  // kelto takes the ticket's lifetime from this clock when it is close enough to its own.
  a.headers.emplace_back("Date", formatHttpDate(now));
  return a;
}

std::optional<Assets::Facts> Assets::facts(std::string_view user, std::string_view id) const {
  const Record* r = owned(user, id);
  if (r == nullptr || r->deleted) return std::nullopt;
  return Facts{r->versionId, r->contentType};
}

void Assets::addGenerated(std::string_view id, const ObjectVersion& object) {
  if (assets_.contains(id)) return;
  // The id is the caller's and takes no serial; the creation time is the object's own.
  Record r = recordOf(std::string(id), object, object.createdAt);
  byVersion_[r.versionId] = r.id;
  // The pair builds its key before its value, so the id is copied before the record is moved from.
  assets_.emplace(r.id, std::move(r));
}

void Assets::reset() {
  // Both maps must go together: a version left behind would make the at() in registerObject throw.
  assets_.clear();
  byVersion_.clear();
}

}  // namespace kelto::sandbox
