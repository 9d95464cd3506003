/*
 * Keeps the file service's records in memory and the uploaded pieces on disk, in one directory per
 * upload. A grant lets a user create an upload in state "staging"; bytes arrive through signed
 * targets between beginPut and endPut; complete then publishes an object version, at once or
 * through an operation that poll moves on. Multipart uploads also pass through authorize and
 * confirm for each part. Accepted answers are kept under their idempotency key, so a repeat gets
 * the first answer again. One counter, serial_, numbers uploads and logged transfers alike.
 */
#include "qiv_records.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "files.h"
#include "ids.h"
#include "json/writer.h"
#include "platform/crypto.h"

namespace kelto::sandbox {
namespace {

using std::chrono::seconds;

// Byte targets stay usable this long; kelto bounds each PUT to 15 minutes.
constexpr auto kPutTargetLifetime = std::chrono::hours(1);
// The transfer log keeps this many of the latest byte requests.
constexpr std::size_t kMaxLogged = 10000;
// wholeChecksum reads pieces back through a buffer of this size, 1 MiB, so a large file is not
// held in memory.
constexpr std::size_t kReadPiece = 1u << 20;

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

// Goes through decimal text, so a large 64-bit value is written exactly instead of being rounded
// as a double.
json::Value num(std::int64_t n) {
  return json::Value::number(std::to_string(n));
}

// Separate from num because a counter above the signed range would turn negative there.
json::Value unsignedNum(std::uint64_t n) {
  return json::Value::number(std::to_string(n));
}

Answer json200(const json::Value& v, int status = 200) {
  return jsonAnswer(json::write(v), status);
}

// Stands for an unknown upload and for one of another user or app alike, since owned returns null
// for both.
Answer notFound() {
  return errorAnswer(404, "NOT_FOUND", "no such upload for this user");
}

Answer conflict(std::string_view message) {
  return errorAnswer(409, "CONFLICT", message);
}

Answer rejected(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

// The same answer covers a wrong id, a wrong signature, a target of the other direction and an
// expired one, so the client does not learn which it was.
Answer targetRefused() {
  return errorAnswer(403, "TARGET_NOT_ACCEPTED", "this transfer target is unknown or has expired");
}

Answer randomFailed() {
  return errorAnswer(500, "INTERNAL", "the random source failed", true);
}

Answer diskFailed() {
  return errorAnswer(500, "INTERNAL", "the sandbox cannot write its files", true);
}

std::optional<std::string> randomText() {
  auto bytes = platform::randomBytes(32);
  if (!bytes) return std::nullopt;
  return platform::base64Url(*bytes);
}

// nullopt when the random source fails. Most callers answer randomFailed then; publish and
// storeGenerated fall back on serial_ instead, because they have no way to report an error.
std::optional<std::string> prefixedId(std::string_view prefix) {
  auto hex = randomHex(32);
  if (!hex) return std::nullopt;
  return std::string(prefix) + *hex;
}

// Drops the fraction of a second, so 1900.750 becomes 1900.
std::int64_t unixSeconds(FileTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

json::Value targetValue(std::string url, std::string_view method, const LoggedHeaders& headers) {
  json::Value h = json::Value::object();
  for (const auto& [name, value] : headers) h.add(name, str(value));
  json::Value v = json::Value::object();
  v.add("url", json::Value::string(std::move(url))).add("method", str(method)).add("headers", std::move(h));
  return v;
}

json::Value partValue(std::int64_t number, std::int64_t size, std::string_view checksum,
                      std::string_view etag) {
  json::Value v = json::Value::object();
  v.add("part_number", num(number))
      .add("size", num(size))
      .add("checksum_sha256", str(checksum))
      .add("etag", str(etag));
  return v;
}

// Removes what lies below the directory, keeping the directory.
void emptyDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty()) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ignored;
    // Errors are dropped per entry, so one that cannot be removed does not keep the loop from the
    // rest.
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

// The one JSON form of a version, shared by publish, poll and objectsValue; a field changed here
// changes in all three.
json::Value objectValue(const ObjectVersion& o) {
  json::Value v = json::Value::object();
  v.add("namespace", str(o.ns))
      .add("key", str(o.key))
      .add("version_id", str(o.versionId))
      .add("size", num(o.size))
      .add("checksum_sha256", str(o.checksum))
      .add("content_type", str(o.contentType))
      .add("etag", str(o.etag))
      .add("app_id", str(o.app))
      .add("owner_type", str("user"))
      .add("owner_id", str(o.user));
  return v;
}

std::int64_t Uploads::Upload::pieceCount() const {
  // Rounds up, so a remainder gets a piece of its own: 25 bytes in parts of 10 make (25 + 9) / 10
  // = 3 pieces.
  return (request.expectedSize + partSize - 1) / partSize;
}

std::int64_t Uploads::Upload::pieceSize(std::int64_t n) const {
  // Full parts except for the last, which takes what is left: for 25 bytes in parts of 10, piece 3
  // has min(10, 25 - 20) = 5. Numbers start at 1.
  return std::min(partSize, request.expectedSize - (n - 1) * partSize);
}

std::filesystem::path Uploads::Upload::directory(const std::filesystem::path& root) const {
  return root / id;
}

Uploads::Uploads() : signingKey_(platform::randomBytes(32).value_or(std::string(32, 'k'))) {}

// Builds a JWT signed with HMAC-SHA256 and files the grant under the complete token text. grantOf
// looks up that text and does not read the claims, so a token also ends when reset clears the map.
std::optional<std::pair<std::string, FileTime>> Uploads::issueGrant(std::string_view user,
                                                                    std::string_view app, FileTime now) {
  auto id = randomHex(32);
  if (!id) return std::nullopt;
  // The end is cut to milliseconds, and the exp claim further to seconds: issued at 1000.7504 for
  // 900 seconds, the grant ends at 1900.750 and exp says 1900. The claim is thus not later than
  // the real end.
  const FileTime expires =
      std::chrono::floor<std::chrono::milliseconds>(now) + seconds(settings_.tokenSeconds);
  json::Value claims = json::Value::object();
  claims.add("app_id", str(app))
      .add("exp", num(unixSeconds(expires)))
      .add("iat", num(unixSeconds(now)))
      .add("jti", str(*id))
      .add("owner_type", str("user"))
      .add("sub", str(user));
  const std::string signedPart =
      platform::base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + platform::base64Url(json::write(claims));
  // The buffer fits the largest digest; SHA-256 fills 32 bytes, and macSize makes sure that just
  // those go into the token.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macSize = 0;
  if (HMAC(EVP_sha256(), signingKey_.data(), static_cast<int>(signingKey_.size()),
           reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac.data(),
           &macSize) == nullptr) {
    return std::nullopt;
  }
  std::string token =
      signedPart + "." +
      platform::base64Url(std::string_view(reinterpret_cast<const char*>(mac.data()), macSize));
  grants_[token] = Grant{std::string(user), std::string(app), expires};
  return std::pair{std::move(token), expires};
}

std::optional<Grant> Uploads::grantOf(std::string_view token, FileTime now) const {
  auto it = grants_.find(token);
  // The end is exclusive: at expiresAt itself the grant is already over.
  if (it == grants_.end() || it->second.expiresAt <= now) return std::nullopt;
  return it->second;
}

// Both user and app must match the grant. The pointer leads into uploads_, so it must not be kept
// across a reset.
Uploads::Upload* Uploads::owned(const Grant& grant, std::string_view uploadId) {
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end() || it->second.user != grant.user || it->second.app != grant.app) return nullptr;
  return &it->second;
}

const Uploads::Upload* Uploads::owned(const Grant& grant, std::string_view uploadId) const {
  // The other overload changes nothing, so the cast is harmless and the ownership rule stays in
  // one place.
  return const_cast<Uploads*>(this)->owned(grant, uploadId);
}

// Files the target under a random id and adds a separate random signature to the URL; a transfer
// must present both. The caller sets the other fields first: uploadId, scratchSize and download
// decide what the target is good for.
std::optional<std::string> Uploads::newTarget(Target target, std::string_view origin) {
  auto id = randomHex(32);
  auto signature = randomText();
  if (!id || !signature) return std::nullopt;
  target.signature = *signature;
  targets_[*id] = std::move(target);
  return std::string(origin) + "/bytes/" + *id + "?signature=" + *signature;
}

std::optional<std::string> Uploads::putTarget(const Upload& u, std::int64_t piece, std::string_view origin,
                                              FileTime now) {
  Target t;
  t.uploadId = u.id;
  t.piece = piece;
  // Copied as it stands now. If the part is authorized again for other bytes, an older target
  // still carries the old checksum, and endPut can refuse what it brings.
  t.checksum = u.pieces.at(piece).checksum;
  t.expiresAt = now + kPutTargetLifetime;
  return newTarget(std::move(t), origin);
}

json::Value Uploads::initiation(const Upload& u, std::string_view origin, FileTime now) {
  json::Value v = json::Value::object();
  v.add("upload_id", str(u.id))
      .add("mode", str(u.request.multipart ? "multipart" : "single"))
      .add("state", str(u.state))
      .add("part_size", num(u.partSize))
      .add("max_parts", num(kMaxParts));
  // A single upload that still takes its bytes gets a fresh target with every answer.
  if (!u.request.multipart && u.state == "staging") {
    // Earlier targets are not withdrawn. If the random source fails, the answer goes out without
    // upload_target.
    if (auto url = putTarget(u, 1, origin, now)) {
      v.add("upload_target", targetValue(std::move(*url), "PUT", {{"Content-Type", u.request.contentType}}));
    }
  }
  return v;
}

// Opens an upload, or answers again with 200 instead of 201 when the user has used the key before.
// The maps are filled last, after the checks and the directory, so a refused request leaves its
// key free.
Answer Uploads::create(const Grant& grant, std::string_view key, const UploadRequest& request,
                       std::string_view fingerprint, std::string_view origin, FileTime now) {
  if (auto known = keys_.find({grant.user, std::string(key)}); known != keys_.end()) {
    // keys_ and uploads_ are filled together below and cleared together in reset, so at() finds
    // the upload.
    Upload& u = uploads_.at(known->second);
    if (u.fingerprint != fingerprint) return conflict("this idempotency key was used for another upload");
    return json200(initiation(u, origin, now));
  }
  if (request.expectedSize > kMaxUploadSize) {
    return errorAnswer(413, "QUOTA_EXCEEDED", "the file is larger than the service takes");
  }
  // Multipart is required exactly above the limit: a file of kSinglePutLimit bytes goes up whole,
  // one byte more needs parts.
  if (request.multipart != (request.expectedSize > kSinglePutLimit)) {
    return rejected("files above 8 MiB go up in parts, and only they");
  }
  auto id = prefixedId("upl_");
  if (!id) return randomFailed();
  Upload u;
  u.id = std::move(*id);
  u.user = grant.user;
  u.app = grant.app;
  u.key = key;
  u.fingerprint = fingerprint;
  u.request = request;
  // uploads_ is ordered by random id, so the serial is what keeps the order of creation for
  // uploadsValue.
  u.serial = ++serial_;
  // The part size is the service's to choose: the setting, or larger when the file would need more
  // parts than a client may send.
  u.partSize = request.multipart
                   ? std::max(settings_.partSize, (request.expectedSize + kMaxParts - 1) / kMaxParts)
                   : request.expectedSize;
  // The rounded-up part size keeps the count within kMaxParts. If the limit were 100, a file of
  // 1050 bytes would need parts of at least (1050 + 99) / 100 = 11 bytes, giving 96 parts, where
  // 10 bytes would give 105.
  for (std::int64_t n = 1; n <= u.pieceCount(); ++n) {
    Piece p;
    p.size = u.pieceSize(n);
    // A single upload's one piece has the file's own checksum; a part has none until authorize
    // names it.
    if (!request.multipart) p.checksum = request.checksum;
    u.pieces.emplace(n, std::move(p));
  }
  std::error_code ec;
  std::filesystem::create_directories(u.directory(dir_), ec);
  if (ec || dir_.empty()) return diskFailed();
  // Copied before u is moved from, because both maps need it.
  const std::string uploadId = u.id;
  keys_[{grant.user, std::string(key)}] = uploadId;
  auto& stored = uploads_.emplace(uploadId, std::move(u)).first->second;
  return json200(initiation(stored, origin, now), 201);
}

json::Value Uploads::statusValue(const Upload& u) const {
  json::Value upload = json::Value::object();
  upload.add("upload_id", str(u.id))
      .add("expected_size", num(u.request.expectedSize))
      .add("namespace", str(u.request.ns))
      .add("key", str(u.request.key))
      .add("checksum_sha256", str(u.request.checksum))
      .add("state", str(u.state));
  json::Value parts = json::Value::array();
  if (u.request.multipart) {
    for (const auto& [n, p] : u.pieces) {
      // A part whose bytes are stored but not confirmed is left out. For a single upload the list
      // stays empty.
      if (p.committed) parts.push(partValue(n, p.size, p.checksum, p.etag));
    }
  }
  json::Value v = json::Value::object();
  v.add("upload", std::move(upload)).add("parts", std::move(parts));
  return v;
}

Answer Uploads::status(const Grant& grant, std::string_view uploadId) const {
  const Upload* u = owned(grant, uploadId);
  if (u == nullptr) return notFound();
  return json200(statusValue(*u));
}

// Announces the bytes of one part and returns a target for them. It may be repeated while the part
// is unconfirmed, for a lost target or for different bytes; the checksum given last is the one
// that counts.
Answer Uploads::authorize(const Grant& grant, std::string_view uploadId, std::int64_t part, std::int64_t size,
                          std::string_view checksum, std::string_view origin, FileTime now) {
  Upload* u = owned(grant, uploadId);
  if (u == nullptr) return notFound();
  if (!u->request.multipart) return rejected("a single upload has no parts");
  if (u->state != "staging") return conflict("the upload takes no more bytes");
  if (part < 1 || part > u->pieceCount()) return rejected("no such part number for this upload");
  // The size must match exactly: for 25 bytes in parts of 10, part 3 must be announced with 5.
  if (size != u->pieceSize(part)) return rejected("the part size is not the upload's");
  Piece& p = u->pieces.at(part);
  if (p.committed) return conflict("this part is confirmed already");
  if (p.checksum != checksum) {
    // Other bytes are announced: what was stored for the part, and any digest built on it, no longer count.
    p.stored = false;
    p.etag.clear();
    // running covers the pieces from 1 to folded, and a digest cannot give one of them back. If
    // folded is 3 and part 2 changes, it starts over from nothing; a change to part 4 leaves it
    // alone.
    if (u->folded >= part) {
      u->running = Sha256();
      u->folded = 0;
    }
    p.checksum = checksum;
  }
  auto url = putTarget(*u, part, origin, now);
  if (!url) return randomFailed();
  json::Value v = json::Value::object();
  v.add("upload_target", targetValue(std::move(*url), "PUT", {{"Content-Type", u->request.contentType}}));
  return json200(v);
}

// Commits a part whose bytes have arrived, provided that the client names the same size, checksum
// and entity tag.
Answer Uploads::confirm(const Grant& grant, std::string_view uploadId, std::string_view key,
                        const PartRef& part, std::string_view fingerprint) {
  Upload* u = owned(grant, uploadId);
  if (u == nullptr) return notFound();
  // Looked up before the state is checked, so a late repeat still gets its first answer after the
  // upload has completed. The fingerprint catches a key reused for a different request.
  if (auto replay = u->replays.find(key); replay != u->replays.end()) {
    if (replay->second.fingerprint != fingerprint)
      return conflict("this idempotency key was used for another request");
    if (auto p = u->pieces.find(part.number); p != u->pieces.end()) ++p->second.confirmations;
    return replay->second.answer;
  }
  if (!u->request.multipart) return rejected("a single upload has no parts");
  if (u->state != "staging") return conflict("the upload takes no more parts");
  if (part.number < 1 || part.number > u->pieceCount())
    return rejected("no such part number for this upload");
  Piece& p = u->pieces.at(part.number);
  if (p.committed) return conflict("this part was confirmed under another key");
  if (!p.stored) return conflict("no bytes of this part have been received");
  if (part.size != p.size || part.checksum != p.checksum)
    return rejected("size or checksum differ from the part's");
  if (part.etag != p.etag) return errorAnswer(412, "PRECONDITION_FAILED", "the entity tag is not the part's");
  // Final for the piece: authorize, beginPut and endPut refuse it from here on.
  p.committed = true;
  ++p.confirmations;
  Answer a = json200(partValue(part.number, p.size, p.checksum, p.etag));
  // Recorded on success only; after a refusal the client can use the same key again.
  u->replays[std::string(key)] = Replay{std::string(fingerprint), a};
  return a;
}

// The digest over the file's bytes in piece order. It continues from a copy of running and reads
// the remaining pieces from disk: with folded at 2 of 5, files 3, 4 and 5 are read. nullopt means
// that a file could not be opened or read.
std::optional<std::string> Uploads::wholeChecksum(const Upload& u) const {
  Sha256 whole = u.running;
  std::vector<char> buffer(kReadPiece);
  for (std::int64_t n = u.folded + 1; n <= u.pieceCount(); ++n) {
    Fd fd(::open((u.directory(dir_) / std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      // A signal may interrupt the read before it delivers anything; that is no disk error.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      whole.update(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  return checksumText(whole.digest());
}

// Turns an upload into an object version. The caller must have checked that the bytes are there
// and match, because the size and checksum are taken from the request and not computed here.
json::Value Uploads::publish(Upload& u, FileTime now) {
  ObjectVersion o;
  o.ns = u.request.ns;
  o.key = u.request.key;
  o.versionId = prefixedId("ver_").value_or("ver_" + std::to_string(++serial_));
  o.size = u.request.expectedSize;
  o.checksum = u.request.checksum;
  o.contentType = u.request.contentType;
  o.etag = "\"" + u.request.checksum + "\"";
  o.user = u.user;
  o.app = u.app;
  o.createdAt = std::chrono::floor<std::chrono::milliseconds>(now);
  // The pieces are not joined: the object's content is these files one after another, so the
  // upload's directory has to stay after completion.
  for (std::int64_t n = 1; n <= u.pieceCount(); ++n) o.files.push_back(u.directory(dir_) / std::to_string(n));
  u.versionId = o.versionId;
  u.state = "completed";
  // Moves the key on to this version; the one before stays in versions_ and can still be found by
  // its id.
  latest_[{o.ns, o.key}] = o.versionId;
  // Built before o is moved into the map.
  json::Value v = objectValue(o);
  versions_.emplace(o.versionId, std::move(o));
  return v;
}

// Checks that the whole file is there, then publishes it or starts an operation that poll will
// finish. The operation argument picks the course for this one upload: empty follows the settings,
// "running" holds it, and another value is the outcome it ends with.
Answer Uploads::complete(const Grant& grant, std::string_view uploadId, std::string_view key,
                         const std::optional<std::vector<PartRef>>& parts, std::string_view fingerprint,
                         std::string_view operation, std::uint64_t releases, FileTime now) {
  Upload* u = owned(grant, uploadId);
  if (u == nullptr) return notFound();
  if (auto replay = u->replays.find(key); replay != u->replays.end()) {
    if (replay->second.fingerprint != fingerprint)
      return conflict("this idempotency key was used for another request");
    return replay->second.answer;
  }
  if (u->state != "staging") return conflict("the upload is not open for completion");
  if (!u->request.multipart) {
    if (parts) return rejected("a single upload completes with an empty object");
    // A single upload is never confirmed, so stored bytes are what counts here.
    if (!u->pieces.at(1).stored) return conflict("the file's bytes have not been received");
  } else {
    if (!parts) return rejected("a multipart upload completes with its parts");
    for (const auto& [n, p] : u->pieces) {
      if (!p.committed) return conflict("not every part has been confirmed");
    }
    // The list must name the parts in order without gaps: index 0 is part 1. A wrong length is
    // settled first, and the loop ends at the first difference.
    bool same = static_cast<std::int64_t>(parts->size()) == u->pieceCount();
    for (std::size_t i = 0; same && i < parts->size(); ++i) {
      const PartRef& given = (*parts)[i];
      const Piece& p = u->pieces.at(static_cast<std::int64_t>(i) + 1);
      same = given.number == static_cast<std::int64_t>(i) + 1 && given.size == p.size &&
             given.checksum == p.checksum && given.etag == p.etag;
    }
    if (!same) return rejected("the parts listed are not the confirmed parts in order");
    // The parts were checked one by one on arrival; this checks that together they are the
    // announced file.
    auto whole = wholeChecksum(*u);
    if (!whole) return diskFailed();
    if (*whole != u->request.checksum) {
      return errorAnswer(412, "CHECKSUM_MISMATCH", "the parts together do not hash to the file's checksum");
    }
  }
  // A single upload's bytes are committed with its completion; a part, with its confirmation.
  if (!u->request.multipart) u->pieces.at(1).committed = true;

  Answer a;
  // The direct way: the object is in the answer, with status 200. The other way answers 202 with
  // an operation id and publishes nothing yet.
  if (operation.empty() && !settings_.deferCompletion) {
    json::Value v = json::Value::object();
    v.add("object", publish(*u, now));
    a = json200(v);
  } else {
    auto id = prefixedId("op_");
    if (!id) return randomFailed();
    Operation op;
    op.id = *id;
    op.uploadId = u->id;
    op.user = u->user;
    if (operation == "running") {
      // Held until the release count passes this value: with 4 stored, poll keeps it running at 4
      // and lets it go on at 5.
      op.heldUntil = releases;
    } else if (!operation.empty()) {
      op.outcome = operation;
    } else {
      op.pollsLeft = settings_.operationPolls;
    }
    operations_.emplace(op.id, std::move(op));
    // No longer "staging", so further bytes, a second completion under another key and an abort
    // are refused while the operation is open.
    u->state = "committing";
    u->operationId = *id;
    json::Value ref = json::Value::object();
    ref.add("operation_id", str(*id));
    json::Value v = json::Value::object();
    v.add("operation", std::move(ref));
    a = json200(v, 202);
  }
  // Refusals return earlier and are not recorded, so the same key works again once, say, a missing
  // part has been confirmed.
  u->replays[std::string(key)] = Replay{std::string(fingerprint), a};
  return a;
}

// Operations move when they are polled; no timer drives them. Each call takes an open operation at
// most one step further and reports the state it reached.
Answer Uploads::poll(const Grant& grant, std::string_view operationId, std::uint64_t releases, FileTime now) {
  auto it = operations_.find(operationId);
  if (it == operations_.end() || it->second.user != grant.user) {
    return errorAnswer(404, "NOT_FOUND", "no such operation for this user");
  }
  Operation& op = it->second;
  // Operations and uploads are cleared together in reset, so the upload is still there.
  Upload& u = uploads_.at(op.uploadId);
  // These states are final: later polls repeat the result and change nothing, which keeps publish
  // from running twice.
  const bool ended = op.state == "succeeded" || op.state == "failed" || op.state == "cancelled";
  if (!ended) {
    if (op.heldUntil && releases <= *op.heldUntil) {
      op.state = "running";
    } else if (op.pollsLeft > 0) {
      // With two polls left, a new operation answers "queued", then "running", and the third poll
      // settles it.
      --op.pollsLeft;
      op.state = op.polls == 0 ? "queued" : "running";
    } else if (op.outcome == "succeeded") {
      publish(u, now);
      op.state = "succeeded";
    } else {
      // No object is published, and the upload does not go back to taking bytes.
      u.state = "failed";
      op.state = op.outcome;
    }
    ++op.polls;
  }
  json::Value v = json::Value::object();
  v.add("operation_id", str(op.id)).add("state", str(op.state));
  if (op.state == "succeeded") {
    json::Value result = json::Value::object();
    // publish has set the upload's versionId, in this call or an earlier one, so the version is
    // found.
    result.add("object", objectValue(versions_.at(u.versionId)));
    v.add("result", std::move(result));
  }
  return json200(v);
}

// Ends an upload that is still staging and deletes its pieces. The record stays, so status and a
// repeated abort still have an answer.
Answer Uploads::abort(const Grant& grant, std::string_view uploadId, std::string_view key) {
  Upload* u = owned(grant, uploadId);
  if (u == nullptr) return notFound();
  if (auto replay = u->replays.find(key); replay != u->replays.end()) {
    // Aborts are filed with an empty fingerprint; one with text shows that the key belonged to a
    // confirmation or completion.
    if (!replay->second.fingerprint.empty())
      return conflict("this idempotency key was used for another request");
    return replay->second.answer;
  }
  if (u->state != "staging") return conflict("only an upload that takes bytes can be aborted");
  // Set before the files go and before the answer is built, so that the answer already says
  // "aborted". A PUT still under way is then refused in endPut.
  u->state = "aborted";
  removeFiles(*u);
  Answer a = json200(statusValue(*u));
  u->replays[std::string(key)] = Replay{"", a};
  return a;
}

void Uploads::removeFiles(const Upload& u) const {
  std::error_code ec;
  std::filesystem::remove_all(u.directory(dir_), ec);
}

// Adds an entry and drops the oldest when the log is full. The reference is for use within the
// same call; whoever comes back later must keep the serial and ask logged, since the entry may be
// gone by then.
Uploads::Transfer& Uploads::log(std::string method, std::string_view target, LoggedHeaders headers) {
  if (transfers_.size() == kMaxLogged) transfers_.pop_front();
  Transfer& t = transfers_.emplace_back();
  t.serial = ++serial_;
  t.method = std::move(method);
  t.target = target;
  t.headers = std::move(headers);
  return t;
}

Uploads::Transfer* Uploads::logged(std::uint64_t serial) {
  // Searches from the newest, because transfers that are still running sit near the end.
  for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) {
    if (it->serial == serial) return &*it;
  }
  return nullptr;
}

void Uploads::logStatus(std::uint64_t transfer, int status) {
  // Does nothing when the entry has been dropped or cleared.
  if (Transfer* t = logged(transfer)) t->status = status;
}

// Admits a PUT before its body is read. The ticket carries what the receiver needs: the expected
// size and content type, a temporary file and, where possible, a digest to continue. The ticket
// goes back to endPut with the result.
std::expected<PutTicket, Answer> Uploads::beginPut(std::string_view target, std::string_view signature,
                                                   LoggedHeaders headers, FileTime now) {
  Transfer& logLine = log("PUT", target, std::move(headers));
  const std::uint64_t transfer = logLine.serial;
  // Writes the refusal's status to the log first, so refused requests show up there too.
  auto refuse = [&](Answer a) {
    logLine.status = a.status;
    return std::unexpected(std::move(a));
  };
  auto it = targets_.find(target);
  // A download target cannot be written to, even with the right signature.
  if (it == targets_.end() || it->second.signature != signature || it->second.download ||
      it->second.expiresAt <= now) {
    return refuse(targetRefused());
  }
  const Target& t = it->second;
  PutTicket ticket;
  ticket.transfer = transfer;
  // An empty uploadId is what marks a scratch target.
  if (t.uploadId.empty()) {
    // A scratch target does a part's work on its bytes and keeps none of them.
    ticket.size = t.scratchSize;
    ticket.contentType = "application/octet-stream";
    ticket.temp = dir_ / (".scratch-" + std::to_string(transfer) + ".tmp");
    ticket.fold = Sha256();
    return ticket;
  }
  auto found = uploads_.find(t.uploadId);
  if (found == uploads_.end()) return refuse(targetRefused());
  Upload& u = found->second;
  Piece& p = u.pieces.at(t.piece);
  // Counted before the checks below, so puts includes attempts that are refused.
  ++p.puts;
  logLine.uploadId = u.id;
  logLine.piece = t.piece;
  if (p.committed) {
    ++p.afterCommit;
    return refuse(conflict("these bytes are committed already"));
  }
  if (u.state != "staging") return refuse(conflict("the upload takes no more bytes"));
  ticket.uploadId = u.id;
  ticket.piece = t.piece;
  ticket.size = p.size;
  // Taken from the target, not from the piece: the bytes must match what this URL was issued for.
  ticket.checksum = t.checksum;
  ticket.contentType = u.request.contentType;
  // The serial keeps two PUTs of the same piece in separate files. The file lies in the upload's
  // own directory, so endPut can rename it into place.
  ticket.temp = u.directory(dir_) / (".put-" + std::to_string(transfer) + ".tmp");
  // The next piece in line gets a copy of the running digest to carry on. Pieces arriving out of
  // order get none, and wholeChecksum reads them from disk instead.
  if (u.request.multipart && t.piece == u.folded + 1) ticket.fold = u.running;
  return ticket;
}

// Settles a PUT after its body has arrived. The upload is looked up and checked again, because it
// may have been aborted, completed or cleared since beginPut.
Answer Uploads::endPut(PutTicket& ticket, const PutResult& result) {
  Transfer* logLine = logged(ticket.transfer);
  if (logLine != nullptr) logLine->bytes = result.bytes;
  // The single way out: it logs the status and removes the temporary file unless the answer is
  // 200, so a refused body leaves nothing behind.
  auto finish = [&](Answer a) {
    if (a.status != 200) {
      std::error_code ec;
      std::filesystem::remove(ticket.temp, ec);
    }
    if (logLine != nullptr) logLine->status = a.status;
    return a;
  };
  if (!result.whole) return finish(rejected("the body ended before its announced size"));
  const std::string checksum = checksumText(result.digest);
  Answer stored;
  stored.headers.emplace_back("ETag", etagOf(result.digest));
  // Scratch bytes are dropped on success too; the client still gets the entity tag computed from
  // them.
  if (ticket.uploadId.empty()) {
    std::error_code ec;
    std::filesystem::remove(ticket.temp, ec);
    return finish(stored);
  }
  if (checksum != ticket.checksum) {
    return finish(
        errorAnswer(400, "BAD_DIGEST", "the bytes do not hash to the checksum they were authorized with"));
  }
  auto found = uploads_.find(ticket.uploadId);
  if (found == uploads_.end()) return finish(conflict("the upload is gone"));
  Upload& u = found->second;
  Piece& p = u.pieces.at(ticket.piece);
  // Another PUT of the same piece may have been stored and confirmed in the meantime; its file
  // must not be replaced.
  if (p.committed) {
    ++p.afterCommit;
    return finish(conflict("these bytes are committed already"));
  }
  if (u.state != "staging") return finish(conflict("the upload takes no more bytes"));
  // The bytes match their own target, but the part now expects others.
  if (p.checksum != ticket.checksum) return finish(conflict("the part was authorized again for other bytes"));
  std::error_code ec;
  // The piece gets its final name once its bytes are complete and checked. A rename replaces an
  // earlier file of this piece in one step, so a reader does not meet a half-written one.
  std::filesystem::rename(ticket.temp, u.directory(dir_) / std::to_string(ticket.piece), ec);
  if (ec) return finish(diskFailed());
  p.stored = true;
  p.etag = etagOf(result.digest);
  ++p.received;
  if (ticket.fold && u.folded == ticket.piece - 1) {
    u.running = std::move(*ticket.fold);
    u.folded = ticket.piece;
  }
  return finish(stored);
}

// Admits a download and hands out the object to send. As with beginPut, a refusal is logged as
// well.
std::expected<GetTicket, Answer> Uploads::beginGet(std::string_view target, std::string_view signature,
                                                   LoggedHeaders headers, FileTime now) {
  Transfer& logLine = log("GET", target, std::move(headers));
  auto it = targets_.find(target);
  const ObjectVersion* object = nullptr;
  if (it != targets_.end() && it->second.signature == signature && it->second.download &&
      it->second.expiresAt > now) {
    object = version(it->second.versionId);
  }
  if (object == nullptr) {
    logLine.status = 403;
    return std::unexpected(targetRefused());
  }
  logLine.versionId = object->versionId;
  // Logged in advance as a complete transfer of the object's full size; logStatus can still change
  // the status afterwards.
  logLine.status = 200;
  logLine.bytes = static_cast<std::uint64_t>(object->size);
  return GetTicket{logLine.serial, *object};
}

// uploadId stays empty, which beginPut takes as the sign to check the size and keep no bytes.
std::optional<std::string> Uploads::scratchTarget(std::int64_t size, std::string_view origin, FileTime now) {
  Target t;
  t.scratchSize = size;
  t.expiresAt = now + kPutTargetLifetime;
  return newTarget(std::move(t), origin);
}

// Names one version, so a newer object under the same key does not change what the URL delivers.
// The caller chooses the expiry; nullopt means an unknown version or no random bytes.
std::optional<std::string> Uploads::downloadTarget(std::string_view versionId, std::string_view origin,
                                                   FileTime expiresAt) {
  if (version(versionId) == nullptr) return std::nullopt;
  Target t;
  t.download = true;
  t.versionId = versionId;
  t.expiresAt = expiresAt;
  return newTarget(std::move(t), origin);
}

const ObjectVersion* Uploads::version(std::string_view versionId) const {
  auto it = versions_.find(versionId);
  return it == versions_.end() ? nullptr : &it->second;
}

// Two steps: the key leads to a version id, and the id to the version. Null when nothing was
// published under the key.
const ObjectVersion* Uploads::latest(std::string_view ns, std::string_view key) const {
  auto it = latest_.find({std::string(ns), std::string(key)});
  return it == latest_.end() ? nullptr : version(it->second);
}

// Stores bytes made by the sandbox itself as a finished version. There is no upload and no file:
// the content stays in memory, and files is left empty.
const ObjectVersion& Uploads::storeGenerated(std::string_view user, std::string_view app, std::string_view ns,
                                             std::string_view key, std::string_view contentType,
                                             std::string bytes, FileTime now) {
  ObjectVersion o;
  o.ns = ns;
  o.key = key;
  o.versionId = prefixedId("ver_").value_or("ver_" + std::to_string(++serial_));
  // Size and checksum must be read before bytes is moved away below.
  o.size = static_cast<std::int64_t>(bytes.size());
  o.checksum = checksumOf(bytes);
  o.contentType = contentType;
  o.etag = "\"" + o.checksum + "\"";
  o.user = user;
  o.app = app;
  o.createdAt = std::chrono::floor<std::chrono::milliseconds>(now);
  o.bytes = std::make_shared<const std::string>(std::move(bytes));
  latest_[{o.ns, o.key}] = o.versionId;
  // A copy, because o is moved from in the same call that needs the key.
  const std::string id = o.versionId;
  return versions_.emplace(id, std::move(o)).first->second;
}

json::Value Uploads::uploadsValue() const {
  std::vector<const Upload*> ordered;
  for (const auto& [id, u] : uploads_) ordered.push_back(&u);
  // Back to the order of creation, since the map is ordered by id.
  std::ranges::sort(ordered, {}, &Upload::serial);
  json::Value list = json::Value::array();
  for (const Upload* u : ordered) {
    json::Value pieces = json::Value::array();
    for (const auto& [n, p] : u->pieces) {
      json::Value v = json::Value::object();
      v.add("number", num(n))
          .add("size", num(p.size))
          .add("stored", json::Value::boolean(p.stored))
          .add("committed", json::Value::boolean(p.committed))
          .add("puts", unsignedNum(p.puts))
          .add("received", unsignedNum(p.received))
          .add("afterCommit", unsignedNum(p.afterCommit))
          .add("confirmations", unsignedNum(p.confirmations));
      pieces.push(std::move(v));
    }
    json::Value v = json::Value::object();
    v.add("uploadId", str(u->id))
        .add("namespace", str(u->request.ns))
        .add("key", str(u->request.key))
        .add("mode", str(u->request.multipart ? "multipart" : "single"))
        .add("state", str(u->state))
        .add("size", num(u->request.expectedSize))
        .add("partSize", num(u->partSize))
        .add("operationId", str(u->operationId))
        .add("versionId", str(u->versionId))
        .add("pieces", std::move(pieces));
    list.push(std::move(v));
  }
  return list;
}

// The log from oldest to newest. Headers are written as an array of pairs, which keeps their order
// and repeated names.
json::Value Uploads::transfersValue() const {
  json::Value list = json::Value::array();
  for (const Transfer& t : transfers_) {
    json::Value headers = json::Value::array();
    for (const auto& [name, value] : t.headers) {
      headers.push(json::Value::array({str(name), str(value)}));
    }
    json::Value v = json::Value::object();
    v.add("method", str(t.method)).add("target", str(t.target));
    // Missing for scratch targets, downloads and requests refused before their upload was found.
    if (!t.uploadId.empty()) v.add("uploadId", str(t.uploadId)).add("piece", num(t.piece));
    if (!t.versionId.empty()) v.add("versionId", str(t.versionId));
    v.add("status", num(t.status)).add("bytes", unsignedNum(t.bytes)).add("headers", std::move(headers));
    list.push(std::move(v));
  }
  return list;
}

json::Value Uploads::objectsValue() const {
  std::vector<const ObjectVersion*> ordered;
  for (const auto& [id, o] : versions_) ordered.push_back(&o);
  // Creation times are whole milliseconds, so versions made within the same one come in no fixed
  // order.
  std::ranges::sort(ordered, {}, &ObjectVersion::createdAt);
  json::Value list = json::Value::array();
  for (const ObjectVersion* o : ordered) {
    json::Value v = objectValue(*o);
    json::Value files = json::Value::array();
    for (const auto& f : o->files) files.push(str(f.string()));
    v.add("files", std::move(files));
    list.push(std::move(v));
  }
  return list;
}

// Counts the open operations that poll would still hold at this release count; the comparison must
// stay the same as the one there.
std::size_t Uploads::heldOperations(std::uint64_t releases) const {
  return static_cast<std::size_t>(std::ranges::count_if(operations_, [releases](const auto& entry) {
    const Operation& op = entry.second;
    const bool ended = op.state == "succeeded" || op.state == "failed" || op.state == "cancelled";
    return op.heldUntil && releases <= *op.heldUntil && !ended;
  }));
}

// Forgets the records and restores the default settings. serial_ is not set back, so a PUT that
// began before the reset cannot be mistaken for a newer log entry; its endPut finds no entry and
// no upload.
void Uploads::reset() {
  // The directory itself stays, ready for the next upload.
  emptyDirectory(dir_);
  settings_ = FileSettings{};
  grants_.clear();
  uploads_.clear();
  keys_.clear();
  operations_.clear();
  targets_.clear();
  versions_.clear();
  latest_.clear();
  transfers_.clear();
}

}  // namespace kelto::sandbox
