// The media API's asset registry: the stored object versions users registered, and the outputs of
// their tasks, each under an asset id, with download tickets that lead to the bytes on the file service.
// Not thread-safe: the shared state guards it. Requests reach it checked for form by the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "json/document.h"
#include "qiv_records.h"

namespace kelto::sandbox {

// Tickets are good for a minute; kelto refuses one that lives longer than 62 seconds.
inline constexpr auto kTicketLifetime = std::chrono::seconds(60);

class Assets {
 public:
  // Registers the user's stored object version: 201 with the new asset, 200 with the one registered
  // before; 404 ASSET_NOT_FOUND for an object the user has not stored, 409 ASSET_VERSION_MISMATCH for a
  // version its key has moved on from, 409 ASSET_CONFLICT for a version whose asset was deleted.
  Answer registerObject(std::string_view user, std::string_view ns, std::string_view key,
                        std::string_view versionId, const Uploads& uploads, FileTime now);
  // The user's asset; 404 ASSET_NOT_FOUND for another user's, an unknown or a deleted one.
  Answer get(std::string_view user, std::string_view id) const;
  // The user's assets with ids above `after`, ascending, at most `limit`; the cursor is the last id
  // while more follow, else empty.
  Answer list(std::string_view user, std::string_view after, std::size_t limit) const;
  // Deletes the user's asset (a deleted one is answered again as it is); 409 ASSET_IN_USE when a task
  // still works with it.
  Answer remove(std::string_view user, std::string_view id, bool inUse);
  // A download ticket with a "Date" header; 503 QIV_UNAVAILABLE when no file service runs at `origin`.
  Answer ticket(std::string_view user, std::string_view id, Uploads& uploads, std::string_view origin,
                FileTime now) const;

  // The version and media type of the user's asset; nullopt for another user's, an unknown or a deleted
  // one.
  struct Facts {
    std::string versionId;
    std::string contentType;
  };
  std::optional<Facts> facts(std::string_view user, std::string_view id) const;

  // Adds an asset the sandbox made itself (a task's output) for the object's owner, unless it exists.
  void addGenerated(std::string_view id, const ObjectVersion& object);
  bool has(std::string_view id) const { return assets_.contains(id); }

  void reset();

 private:
  struct Record {
    std::string id;
    std::string user;
    std::string versionId;
    std::string ns;
    std::string key;
    std::int64_t size = 0;
    std::string contentType;
    std::string etag;
    FileTime createdAt;
    bool deleted = false;
  };

  const Record* owned(std::string_view user, std::string_view id) const;
  static Record recordOf(std::string id, const ObjectVersion& object, FileTime createdAt);
  // The media API's Asset record.
  static json::Value valueOf(const Record& r);

  std::map<std::string, Record, std::less<>> assets_;
  std::map<std::string, std::string, std::less<>> byVersion_;  // version id to asset id
  std::uint32_t serial_ = 0;  // kept across resets, so no asset id is given twice
};

}  // namespace kelto::sandbox
