// The records of the sandbox's QIV file service: file-service grants, uploads with their pieces and
// idempotent steps, completion operations, stored object versions, the presigned byte targets that
// lead to them, and the counters tests read. Not thread-safe: the shared state guards it. Requests reach
// it checked for form by the routes; it decides by its records. Byte transfers are split in a begin and
// an end step, so their bytes move outside the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer.h"
#include "digest.h"
#include "json/document.h"

namespace kelto::sandbox {

using FileTime = std::chrono::system_clock::time_point;

// kelto sends a file of at most this size in one piece, and a larger one in parts.
inline constexpr std::int64_t kSinglePutLimit = 8388608;
inline constexpr std::int64_t kMaxParts = 10000;
inline constexpr std::int64_t kDefaultPartSize = 8388608;
// The largest upload the service takes.
inline constexpr std::int64_t kMaxUploadSize = std::int64_t{1} << 40;
// kelto refuses a token that lives longer than 30 minutes.
inline constexpr int kMaxTokenSeconds = 1800;

// What tests change; reset restores the defaults.
struct FileSettings {
  std::int64_t partSize = kDefaultPartSize;  // raised for an upload that would need more than kMaxParts
  bool deferCompletion = false;              // completions answer 202 with an operation to poll
  int operationPolls = 0;                    // polls a deferred operation answers "queued"/"running" first
  int tokenSeconds = 900;                    // lifetime of file-service tokens
  std::string tokenBaseUrl;                  // the baseUrl token answers name; empty: the QIV origin
};

// A file-service token's holder.
struct Grant {
  std::string user;
  std::string app;
  FileTime expiresAt;
};

// The create request's members, checked for form by the route.
struct UploadRequest {
  std::string ns;
  std::string checksum;
  std::string contentType;
  std::int64_t expectedSize = 0;
  std::string filename;
  std::string key;
  bool multipart = false;
};

// A part as the complete request and the status answer list it.
struct PartRef {
  std::int64_t number = 0;
  std::int64_t size = 0;
  std::string checksum;
  std::string etag;
};

// A stored object version and where its bytes are.
struct ObjectVersion {
  std::string ns;
  std::string key;
  std::string versionId;
  std::int64_t size = 0;
  std::string checksum;
  std::string contentType;
  std::string etag;
  std::string user;
  std::string app;
  FileTime createdAt;
  std::vector<std::filesystem::path> files;  // the pieces in order, or
  std::shared_ptr<const std::string> bytes;  // content the sandbox made itself
};

// The JSON form of a stored object, as the file service describes it.
json::Value objectValue(const ObjectVersion& object);

// What a byte PUT needs to receive a piece, handed out by beginPut.
struct PutTicket {
  std::uint64_t transfer = 0;  // its line in the transfer log
  std::string uploadId;        // empty for a scratch target
  std::int64_t piece = 0;
  std::int64_t size = 0;
  std::string checksum;     // what the bytes must hash to; empty for a scratch target
  std::string contentType;  // the one Content-Type the PUT must carry
  std::filesystem::path temp;
  std::optional<Sha256> fold;  // the upload's running digest, when this piece is the next to join it
};

// What a byte PUT delivered. The ticket's `fold`, when it had one, has taken the same bytes.
struct PutResult {
  bool whole = false;  // all `size` bytes arrived
  DigestBytes digest{};
  std::uint64_t bytes = 0;
};

// What a download reads.
struct GetTicket {
  std::uint64_t transfer = 0;
  ObjectVersion object;
};

// A request header as the transfer log keeps it (credential values are never kept).
using LoggedHeaders = std::vector<std::pair<std::string, std::string>>;

class Uploads {
 public:
  Uploads();

  // Where pieces are written; each upload gets a directory below it.
  void setDirectory(std::filesystem::path dir) { dir_ = std::move(dir); }
  const std::filesystem::path& directory() const { return dir_; }

  const FileSettings& settings() const { return settings_; }
  void setSettings(const FileSettings& settings) { settings_ = settings; }

  // A new three-segment token for the user of the application and its expiry; nullopt when the random
  // source fails.
  std::optional<std::pair<std::string, FileTime>> issueGrant(std::string_view user, std::string_view app,
                                                             FileTime now);
  // The holder of a live token; nullopt for any other.
  std::optional<Grant> grantOf(std::string_view token, FileTime now) const;
  // True for every token issued here, live or not.
  bool isGrant(std::string_view token) const { return grants_.contains(token); }
  // Every token issued here, for tests that look for them where they must not be.
  std::vector<std::string> grants() const {
    std::vector<std::string> out;
    for (const auto& [token, grant] : grants_) out.push_back(token);
    return out;
  }

  // Creates the upload, or answers the one made under the same key (with a fresh target while it takes
  // bytes): 201 or 200; 409 when the key came with another request. `origin` is where targets live.
  Answer create(const Grant& grant, std::string_view key, const UploadRequest& request,
                std::string_view fingerprint, std::string_view origin, FileTime now);
  Answer status(const Grant& grant, std::string_view uploadId) const;
  Answer authorize(const Grant& grant, std::string_view uploadId, std::int64_t part, std::int64_t size,
                   std::string_view checksum, std::string_view origin, FileTime now);
  Answer confirm(const Grant& grant, std::string_view uploadId, std::string_view key, const PartRef& part,
                 std::string_view fingerprint);
  // `parts` is nullopt for a single upload's empty body. `operation` is the fault's operation state, or
  // empty. `releases` is the count of releases so far, which a held operation waits to see grow.
  Answer complete(const Grant& grant, std::string_view uploadId, std::string_view key,
                  const std::optional<std::vector<PartRef>>& parts, std::string_view fingerprint,
                  std::string_view operation, std::uint64_t releases, FileTime now);
  Answer poll(const Grant& grant, std::string_view operationId, std::uint64_t releases, FileTime now);
  Answer abort(const Grant& grant, std::string_view uploadId, std::string_view key);

  // Byte targets. A PUT is begun (the ticket, or the refusal), its bytes written to the ticket's
  // temporary file, and ended; the end moves the file into place or removes it.
  std::expected<PutTicket, Answer> beginPut(std::string_view target, std::string_view signature,
                                            LoggedHeaders headers, FileTime now);
  Answer endPut(PutTicket& ticket, const PutResult& result);
  std::expected<GetTicket, Answer> beginGet(std::string_view target, std::string_view signature,
                                            LoggedHeaders headers, FileTime now);
  // Records the status a logged transfer was answered with, when a route refuses it later.
  void logStatus(std::uint64_t transfer, int status);

  // A scratch PUT target that takes `size` bytes and keeps none: the same work per byte as a part.
  std::optional<std::string> scratchTarget(std::int64_t size, std::string_view origin, FileTime now);
  // A download target for the object version, valid until `expiresAt`; nullopt for an unknown version.
  std::optional<std::string> downloadTarget(std::string_view versionId, std::string_view origin,
                                            FileTime expiresAt);

  // The version, when it exists.
  const ObjectVersion* version(std::string_view versionId) const;
  // The current version of an object key; nullptr when none.
  const ObjectVersion* latest(std::string_view ns, std::string_view key) const;
  // Stores content the sandbox made (a task's output) as a new object version; returns it.
  const ObjectVersion& storeGenerated(std::string_view user, std::string_view app, std::string_view ns,
                                      std::string_view key, std::string_view contentType, std::string bytes,
                                      FileTime now);

  // The control answers: every upload with its pieces and counters, the transfer log, the objects.
  json::Value uploadsValue() const;
  json::Value transfersValue() const;
  json::Value objectsValue() const;
  // Operations held until the next release.
  std::size_t heldOperations(std::uint64_t releases) const;

  // Forgets everything, removes every file below the directory, restores the settings.
  void reset();

 private:
  struct Piece {
    std::int64_t size = 0;
    std::string checksum;             // what the bytes must hash to
    bool stored = false;              // verified bytes are on disk
    std::string etag;                 // of the stored bytes
    bool committed = false;           // confirmed (a part) or completed (a single upload)
    std::uint64_t puts = 0;           // byte PUTs begun
    std::uint64_t received = 0;       // complete, verified deliveries
    std::uint64_t afterCommit = 0;    // PUTs that came after the piece was committed
    std::uint64_t confirmations = 0;  // confirm requests answered with success, replays included
  };

  // A step's answer kept under its idempotency key, with what the request said.
  struct Replay {
    std::string fingerprint;
    Answer answer;
  };

  struct Upload {
    std::string id;
    std::string user;
    std::string app;
    std::string key;  // the create request's idempotency key
    std::string fingerprint;
    UploadRequest request;
    std::int64_t partSize = 0;
    std::string state = "staging";  // committing, completed, aborted, failed
    std::map<std::int64_t, Piece> pieces;
    Sha256 running;  // the digest of pieces 1 to `folded`, in order
    std::int64_t folded = 0;
    std::map<std::string, Replay, std::less<>> replays;
    std::string operationId;
    std::string versionId;
    std::uint64_t serial = 0;

    std::int64_t pieceCount() const;
    std::int64_t pieceSize(std::int64_t n) const;
    std::filesystem::path directory(const std::filesystem::path& root) const;
  };

  struct Operation {
    std::string id;
    std::string uploadId;
    std::string user;
    std::string outcome = "succeeded";  // failed, cancelled
    int pollsLeft = 0;
    int polls = 0;
    std::optional<std::uint64_t> heldUntil;  // running until the release count passes this
    std::string state = "queued";
  };

  struct Target {
    std::string signature;
    bool download = false;
    std::string uploadId;
    std::int64_t piece = 0;
    std::int64_t scratchSize = 0;
    std::string checksum;  // what the authorization named
    std::string versionId;
    FileTime expiresAt;
  };

  struct Transfer {
    std::uint64_t serial = 0;
    std::string method;
    std::string target;
    std::string uploadId;
    std::int64_t piece = 0;
    std::string versionId;
    int status = 0;
    std::uint64_t bytes = 0;
    LoggedHeaders headers;
  };

  Upload* owned(const Grant& grant, std::string_view uploadId);
  const Upload* owned(const Grant& grant, std::string_view uploadId) const;
  json::Value statusValue(const Upload& u) const;
  json::Value initiation(const Upload& u, std::string_view origin, FileTime now);
  std::optional<std::string> putTarget(const Upload& u, std::int64_t piece, std::string_view origin,
                                       FileTime now);
  std::optional<std::string> newTarget(Target target, std::string_view origin);
  // The whole file's digest from the pieces on disk after those already folded; nullopt when one cannot
  // be read.
  std::optional<std::string> wholeChecksum(const Upload& u) const;
  // Publishes the upload's bytes as a new version of its object key; its JSON form.
  json::Value publish(Upload& u, FileTime now);
  Transfer& log(std::string method, std::string_view target, LoggedHeaders headers);
  Transfer* logged(std::uint64_t serial);
  void removeFiles(const Upload& u) const;

  std::filesystem::path dir_;
  FileSettings settings_;
  std::string signingKey_;  // signs tokens; new for every sandbox process
  std::map<std::string, Grant, std::less<>> grants_;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::map<std::pair<std::string, std::string>, std::string> keys_;  // user and key to upload id
  std::map<std::string, Operation, std::less<>> operations_;
  std::map<std::string, Target, std::less<>> targets_;
  std::map<std::string, ObjectVersion, std::less<>> versions_;
  std::map<std::pair<std::string, std::string>, std::string> latest_;  // namespace and key to version id
  std::deque<Transfer> transfers_;
  std::uint64_t serial_ = 0;  // kept across resets, so names and ids never repeat
};

}  // namespace kelto::sandbox
