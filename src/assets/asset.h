// The records of the media API's asset registry, their readers (strict: a member the record does not
// declare is refused) and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/amount.h"
#include "json/binding.h"
#include "json/document.h"
#include "json/text.h"
#include "json/writer.h"

namespace kelto::assets {

struct Asset {
  std::string checksumSha256;  // unpadded base64url of the SHA-256 of the version's bytes, or empty
  std::string contentType;
  contracts::Timestamp createdAt;
  std::string etag;
  std::string id;
  std::string key;
  std::string namespace_;
  std::int64_t size = 0;
  std::string state;  // "ready", or "deleted" in a delete answer
  std::string versionId;
};

struct AssetList {
  std::vector<Asset> items;
  std::string nextCursor;  // empty on the last page
};

// Where and how to fetch one asset version's bytes, for a short while.
struct DownloadTicket {
  std::string checksumSha256;  // unpadded base64url of the SHA-256, or empty
  contracts::Timestamp expiresAt;
  std::map<std::string, std::string> headers;
  std::string method;
  std::int64_t size = 0;
  std::string url;
  std::string versionId;
};

// "ast_" and 32 lower-case hexadecimal digits.
bool assetId(std::string_view id);

// Unpadded base64url text of exactly 32 bytes (a SHA-256); false for anything else, "" included.
bool validChecksum(std::string_view text);

// Every member as a ready asset has it: ids and texts present, a size within 1 .. 2^63 - 2, state
// "ready", and a checksum that is empty or a SHA-256.
bool validAsset(const Asset& a);

// nullopt for anything but an object of the record's members (any letter case), each of its type.
std::optional<Asset> readAsset(const json::Value& v);
// `items` must be present and a list (of assets).
std::optional<AssetList> readAssetList(const json::Value& v);
std::optional<DownloadTicket> readDownloadTicket(const json::Value& v);

// Members in order: checksumSha256 (left out when empty), contentType, createdAt, etag, id, key, namespace,
// size, state, versionId.
json::Value assetValue(const Asset& a);
// Members in order: items, nextCursor.
json::Value assetListValue(const AssetList& list);
// The body of a registration: key, namespace, versionId.
json::Value assetReferenceValue(std::string_view key, std::string_view namespace_,
                                std::string_view versionId);

}  // namespace kelto::assets
