/*
 * Turns the asset registry's JSON into records, checks them and writes them back as JSON. Reading
 * and judging are separate: the readers settle shape and type, while `validAsset`, `assetId` and
 * `validChecksum` decide whether the values are usable, so a record that was read still has to be
 * checked by its caller. The writers fix the member order through the order of their `add` calls.
 */
#include "assets/asset.h"

#include <algorithm>
#include <limits>

#include "platform/crypto.h"

namespace kelto::assets {

namespace {

bool lowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// 36 is the 4 characters of the prefix plus 32 digits. The size is tested first, which keeps
// `begin() + 4` inside the text.
bool assetId(std::string_view id) {
  return id.size() == 36 && id.starts_with("ast_") && std::all_of(id.begin() + 4, id.end(), lowerHex);
}

// The length is judged after decoding; 32 bytes take 43 characters without padding.
bool validChecksum(std::string_view text) {
  const auto bytes = platform::decodeBase64Url(text);
  return bytes && bytes->size() == 32;
}

// Because the state must be "ready", a delete answer fails here as it stands; `Client::Delete`
// checks a copy with the state replaced.
bool validAsset(const Asset& a) {
  return (a.checksumSha256.empty() || validChecksum(a.checksumSha256)) && !a.contentType.empty() &&
         !a.createdAt.zero() && !a.etag.empty() && assetId(a.id) && !a.key.empty() && !a.namespace_.empty() &&
         a.size > 0 && a.size < std::numeric_limits<std::int64_t>::max() && a.state == "ready" &&
         !a.versionId.empty();
}

std::optional<Asset> readAsset(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  // The whole record is built before `result` runs, so every member has been read by the time it
  // chooses between the record and nullopt.
  return f.result(Asset{
      .checksumSha256 = f.text("checksumSha256"),
      .contentType = f.text("contentType"),
      .createdAt = f.read("createdAt", contracts::readTimestamp),
      .etag = f.text("etag"),
      .id = f.text("id"),
      .key = f.text("key"),
      .namespace_ = f.text("namespace"),
      .size = f.integer("size"),
      .state = f.text("state"),
      .versionId = f.text("versionId"),
  });
}

std::optional<AssetList> readAssetList(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  if (!f.has("items")) f.refuse();  // the list itself is required
  // The cursor is taken as plain text here; `Client::List` checks that it is an asset id.
  return f.result(AssetList{.items = f.list("items", readAsset), .nextCursor = f.text("nextCursor")});
}

std::optional<DownloadTicket> readDownloadTicket(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  return f.result(DownloadTicket{
      .checksumSha256 = f.text("checksumSha256"),
      .expiresAt = f.read("expiresAt", contracts::readTimestamp),
      .headers = f.read("headers", json::readStringMap),
      .method = f.text("method"),
      .size = f.integer("size"),
      .url = f.text("url"),
      .versionId = f.text("versionId"),
  });
}

json::Value assetValue(const Asset& a) {
  json::Value v = json::Value::object();
  if (!a.checksumSha256.empty()) v.add("checksumSha256", json::Value::string(a.checksumSha256));
  // A zero time gets a fixed text instead of going through `timestampText`. The size is passed on
  // as decimal text, so large 64-bit values keep every digit.
  v.add("contentType", json::Value::string(a.contentType))
      .add("createdAt", json::Value::string(a.createdAt.zero() ? "0001-01-01T00:00:00Z"
                                                               : contracts::timestampText(a.createdAt)))
      .add("etag", json::Value::string(a.etag))
      .add("id", json::Value::string(a.id))
      .add("key", json::Value::string(a.key))
      .add("namespace", json::Value::string(a.namespace_))
      .add("size", json::Value::number(std::to_string(a.size)))
      .add("state", json::Value::string(a.state))
      .add("versionId", json::Value::string(a.versionId));
  return v;
}

// An empty list still yields an `items` array, and `nextCursor` is written even when it is empty.
json::Value assetListValue(const AssetList& list) {
  json::Value items = json::Value::array();
  for (const Asset& a : list.items) items.push(assetValue(a));
  json::Value v = json::Value::object();
  v.add("items", std::move(items)).add("nextCursor", json::Value::string(list.nextCursor));
  return v;
}

json::Value assetReferenceValue(std::string_view key, std::string_view namespace_,
                                std::string_view versionId) {
  json::Value v = json::Value::object();
  v.add("key", json::Value::string(std::string(key)))
      .add("namespace", json::Value::string(std::string(namespace_)))
      .add("versionId", json::Value::string(std::string(versionId)));
  return v;
}

}  // namespace kelto::assets
