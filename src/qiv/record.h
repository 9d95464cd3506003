// The resume record of an upload and the records it shares with the file service, their JSON forms,
// and the naming rules of the uploader (resume identifiers, namespaces, object keys, service ids).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"

namespace kelto::qiv {

// One confirmed part; the same record is sent to and read from the file service.
struct Part {
  std::int64_t part_number = 0;
  std::int64_t size = 0;
  std::string checksum_sha256;
  std::string etag;

  bool operator==(const Part&) const = default;
};

// The file service's description of a stored object.
struct Object {
  std::string namespace_;
  std::string key;
  std::string version_id;
  std::int64_t size = 0;
  std::string checksum_sha256;  // left out when empty
  std::string content_type;
  std::string etag;
  std::string app_id;      // left out when empty
  std::string owner_type;  // left out when empty
  std::string owner_id;    // left out when empty

  bool operator==(const Object&) const = default;
};

// Files above this size go up in parts.
inline constexpr std::int64_t kSingleLimit = 8388608;
inline constexpr std::size_t kMaxParts = 10000;
// A record's encoding is at most this long (a full part list fits).
inline constexpr std::size_t kMaxRecord = 4194304;

struct UploadRecord {
  std::int64_t version = 1;
  std::string resumeId;
  std::string appId;
  std::string identityId;
  std::string globalUserId;
  std::string file;  // absolute path of the source
  std::int64_t size = 0;
  std::int64_t modifiedAt = 0;  // nanoseconds since the epoch
  std::string checksum;         // unpadded Base64url SHA-256 of the whole file
  std::string namespace_;
  std::string key;
  std::string contentType;
  bool multipart = false;
  std::string uploadId;                    // left out when empty
  std::int64_t partSize = 0;               // left out when 0
  std::optional<std::vector<Part>> parts;  // always written; absent only in a record read back
  std::string operationId;                 // left out when empty
  std::optional<Object> object;            // left out when absent
};

// The parts a file of `size` bytes needs at `partSize` (both above 0), without overflow for any sizes.
std::int64_t partCount(std::int64_t size, std::int64_t partSize);

json::Value partValue(const Part& p);
json::Value objectValue(const Object& o);
// The record as stored: compact, members in the order above, empty optional members left out.
std::string encodeRecord(const UploadRecord& r);

// Lenient readers of the service's records (unknown members ignored, names matched without regard to
// case); nullopt when a member has the wrong JSON type or the value is not an object.
std::optional<Part> readPart(const json::Value& v);
std::optional<Object> readObject(const json::Value& v);
// A stored record. It is the program's own writing, so it is read strictly: nullopt as well for a
// member named twice (also without regard to case) or spelt in another case than the program writes
// it. Members it does not know are ignored.
std::optional<UploadRecord> decodeRecord(std::string_view text);

// ^[a-f0-9]{32}$
bool validResumeId(std::string_view id);
// ^[a-z][a-z0-9_-]{0,62}$
bool validNamespace(std::string_view ns);
// ^[A-Za-z0-9_-]{1,200}$: upload, operation and object version ids.
bool validServiceId(std::string_view id);
// Valid UTF-8 of 1 to 768 bytes, no "\", no control character; "/"-separated segments neither empty
// nor "." nor "..".
bool validKey(std::string_view key);

// Whether a record read back may be resumed as `id`: version 1, its own identifier, an absolute source
// path, a size, a valid namespace and key, well-formed service ids, and a part list of at most 10000
// entries numbered from 1 in ascending order, each within the file's parts and not empty.
bool validForResume(const UploadRecord& r, std::string_view id);

}  // namespace kelto::qiv
