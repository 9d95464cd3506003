/*
 * Sends a local file to the file service in a way that a later run can pick up from a saved
 * record. Upload hashes the file and creates the record; Resume reads it back and checks account
 * and file against it; both then enter execute under the record's lock. From there control passes
 * through initiate, the byte transfer (sendSingle or multipart), the completion request and, for
 * background work, poll. The record is the shared state: what a step learns is saved before the
 * next depends on it, so the order of saves matters. Abort deletes the upload at the service
 * before its record.
 */
#include "qiv/upload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/media_type.h"
#include "qiv/failure.h"

namespace kelto::qiv {

namespace {

using namespace std::chrono_literals;

// The size of one read while hashing, and so also the distance between two looks at cancellation.
constexpr std::size_t kBuffer = 32768;
// The first try counts, so a request is repeated at most twice.
constexpr int kControlAttempts = 3;
// With 2 s after each unfinished answer, 120 polls wait about 240 s in all before poll gives up
// with Pending.
constexpr int kMaxPolls = 120;
constexpr auto kPollEvery = 2s;
// A piece may take long on a slow line, but never forever.
constexpr auto kPieceLimit = std::chrono::minutes(15);
// Parts whose bytes go up at once: enough to keep a distant link busy while the next part is hashed
// and authorized and the last one confirmed.
constexpr std::size_t kPartsInFlight = 4;
// Parts in flight hold their bytes, read from the file once (not once to hash and again to send), up to
// this much in all; a part beyond it is read again as it goes and hashed once more. Three of the
// service's usual parts (8 MiB) fit, and memory stays the same whatever the file's size.
constexpr std::uint64_t kHeldBudget = std::uint64_t{24} << 20;
// The labels of the progress line.
constexpr std::string_view kHashing = "校验";
constexpr std::string_view kSending = "上传";

Error fail(UploadCode c) {
  return uploadError(c);
}

// The single spelling of a digest in this code. The text is compared directly with the checksums
// in saved records and in the service's answers, so another encoding would make existing records
// fail to match.
std::string digestText(const std::array<std::uint8_t, 32>& d) {
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// A decoder that reads the answer with `read` into `out`, which it leaves alone when the answer is refused.
template <class T>
Decoder into(std::optional<T> (*read)(const json::Value&), T& out) {
  // The function pointer is copied but `out` is held by reference, so the variable must outlive
  // the decoder. Callers declare both in the same scope or pass the decoder straight into the
  // request.
  return [read, &out](const json::Value& v) {
    auto r = read(v);
    if (r) out = std::move(*r);
    return r.has_value();
  };
}

std::string uploadPath(const UploadRecord& r) {
  return "/v1/uploads/" + r.uploadId;
}

// A cheap test that reads no bytes: size and modification time must both equal the recorded ones,
// and a failed status call counts as a change. Resume adds a full hash, because equal size and
// time do not prove equal content.
Status sameSource(const platform::File& file, const UploadRecord& r) {
  const auto st = file.status();
  if (!st || st->size != static_cast<std::uint64_t>(r.size) || st->modifiedNs != r.modifiedAt) {
    return std::unexpected(fail(UploadCode::SourceChanged));
  }
  return {};
}

// All three identifiers must match. The same user signed in through another app is refused, since
// the record belongs to the app as well.
Status sameAccount(const UploadRecord& r, const auth::Identity& id) {
  if (r.appId != id.appId || r.identityId != id.identityId || r.globalUserId != id.globalUserId) {
    return std::unexpected(fail(UploadCode::AccountMismatch));
  }
  return {};
}

}  // namespace

// Compares the service's object with what was asked for. Version, namespace, key, size and content
// type are required; checksum, app and owner are compared only when given. An empty owner_id
// passes whatever the owner type, while a filled one must be the record's user with the type
// "user".
Status validateObject(const UploadRecord& r, const Object& o) {
  const bool owner = o.owner_id.empty() || (o.owner_id == r.globalUserId && o.owner_type == "user");
  if (!validServiceId(o.version_id) || o.namespace_ != r.namespace_ || o.key != r.key || o.size != r.size ||
      o.content_type != r.contentType || (!o.checksum_sha256.empty() && o.checksum_sha256 != r.checksum) ||
      (!o.app_id.empty() && o.app_id != r.appId) || !owner) {
    return std::unexpected(fail(UploadCode::RecordInvalid));
  }
  return {};
}

// The store receives a copy of the clock before the original is moved into clock_. Members are
// initialized in the order of their declaration, so store_ has to stay declared ahead of clock_.
Uploader::Uploader(UploadTransport& transport, std::string dir, Progress* progress, platform::Clock clock)
    : transport_(transport), store_(std::move(dir), clock), progress_(progress), clock_(std::move(clock)) {}

// ---------------------------------------------------------------------------------------------
// Checksums

Result<std::string> Uploader::checksum(const platform::Context& ctx, const platform::File& file,
                                       std::uint64_t offset, std::uint64_t length, bool shown,
                                       std::string* keep) {
  // Hashes `length` bytes from `offset`. Without `keep` the bytes pass through one small buffer;
  // with it they are read straight into their final place in the caller's string, so a part can be
  // hashed and held in a single read.
  platform::Sha256 hasher;
  std::vector<char> own(keep != nullptr ? 0 : kBuffer);
  if (keep != nullptr) keep->resize(static_cast<std::size_t>(length));
  std::uint64_t done = 0;
  while (done < length) {
    if (ctx.cancelled()) return std::unexpected(fail(UploadCode::Cancelled));
    // For 40000 bytes the requests are 32768 and then 7232. A short read is no error: `done`
    // advances by what arrived and the next round asks for the rest.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, length - done));
    char* buf = keep != nullptr ? keep->data() + done : own.data();
    const auto got = file.readAt(offset + done, std::span<char>(buf, want));
    if (!got) return std::unexpected(fail(UploadCode::SourceInvalid));
    if (*got == 0) break;  // the file ended early: the digest will not match what was recorded
    hasher.update(std::string_view(buf, *got));
    done += *got;
    if (shown && progress_ != nullptr) progress_->advance(*got);
  }
  // Cuts the string back to the bytes really read when the file ended early, so no filler counts
  // as content.
  if (keep != nullptr) keep->resize(static_cast<std::size_t>(done));
  return digestText(hasher.finish());
}

// ---------------------------------------------------------------------------------------------
// Requests

Status Uploader::wait(const platform::Context& ctx, std::chrono::milliseconds d) {
  // The deadline is taken from the injected clock, and a wait that does not run to its end is
  // reported as a cancellation.
  if (!clock_.wait(ctx, clock_.now() + d)) return std::unexpected(fail(UploadCode::Cancelled));
  return {};
}

// Sends a control request and repeats it while its error is marked retryable. The repeat has
// identical headers, so an Idempotency-Key stays the same across the attempts and the service can
// recognize them as one request.
ControlOutcome Uploader::control(const platform::Context& ctx, std::string_view method,
                                 const std::string& path, const HeaderMap& headers, const json::Value* body,
                                 const Decoder& decode) {
  for (int attempt = 1;; ++attempt) {
    ControlOutcome out = transport_.ControlWithHeaders(ctx, method, path, headers, body, decode);
    if (out.ok() || !out.error->retryable || attempt == kControlAttempts) return out;
    // The pause grows with the attempt, 250 ms and then 500 ms; the third failure is returned
    // without a pause. If the service asked for 2 s after the first attempt, 2 s is used instead
    // of 250 ms.
    const std::chrono::milliseconds own = attempt * 250ms;
    // A throttled answer's pause wins when the service asked for longer than our own.
    const std::chrono::milliseconds pause = std::max<std::chrono::milliseconds>(own, out.delay);
    if (!wait(ctx, pause)) {
      out.error = fail(UploadCode::Cancelled);
      return out;
    }
  }
}

// Creates the upload, or finds it again: the resume identifier serves as the Idempotency-Key, so a
// repeated call stands for the same upload. That is why sendSingle can call this for a fresh
// target, and execute and Abort can call it for a record whose first create got no answer.
Result<Initiation> Uploader::initiate(const platform::Context& ctx, UploadRecord& r) {
  json::Value body = json::Value::object();
  body.add("checksum_sha256", json::Value::string(r.checksum))
      .add("content_type", json::Value::string(r.contentType))
      .add("expected_size", json::Value::number(std::to_string(r.size)))
      .add("filename", json::Value::string(std::string(platform::baseName(r.file))))
      .add("key", json::Value::string(r.key))
      .add("multipart", json::Value::boolean(r.multipart));
  Initiation a;
  const Decoder decode = into(readInitiation, a);
  const ControlOutcome out =
      control(ctx, "POST", "/v1/namespaces/" + r.namespace_ + "/uploads",
              {{"If-None-Match", "*"}, {"Idempotency-Key", r.resumeId}}, &body, decode);
  if (!out.ok()) return std::unexpected(*out.error);

  const bool states = a.state == "staging" || a.state == "committing" || a.state == "completed";
  // An upload identifier already in the record must come back unchanged, and the mode must be the
  // one requested. A different answer would tie the record to an upload it does not describe.
  bool valid = validServiceId(a.upload_id) && (r.uploadId.empty() || a.upload_id == r.uploadId) &&
               (a.mode == "single" || a.mode == "multipart") && (a.mode == "multipart") == r.multipart &&
               states;
  // A file of 10 bytes with parts of 4 needs 3 parts, so max_parts must be at least 3. A part size
  // recorded earlier may not change, because the numbers of confirmed parts stand for offsets
  // computed from it.
  if (valid && r.multipart) {
    // A part larger than the whole file is no part size this file can use.
    valid = a.part_size > 0 && a.part_size <= r.size && a.max_parts >= 1 &&
            a.max_parts <= static_cast<std::int64_t>(kMaxParts) &&
            partCount(r.size, a.part_size) <= a.max_parts && (r.partSize == 0 || r.partSize == a.part_size);
  }
  if (!valid) return std::unexpected(fail(UploadCode::RecordInvalid));
  r.uploadId = a.upload_id;
  r.partSize = a.part_size;
  // Saved before any byte goes out, so an interruption during the transfer leaves the upload
  // identifier and part size for a resume.
  if (auto saved = store_.save(r); !saved) return std::unexpected(saved.error());
  return a;
}

// Sends one stretch of the file in a single blocking PUT and returns the answer's ETag, which may
// be empty here. `expected` is the checksum taken earlier; the bytes are hashed again on the way
// out and compared once the transfer has succeeded.
Result<std::string> Uploader::send(const platform::Context& ctx, const Target& target,
                                   const platform::File& file, std::uint64_t offset, std::uint64_t length,
                                   const std::string& expected) {
  auto headers = putHeaders(target, length);
  if (!headers) return std::unexpected(headers.error());
  // Bytes read from the file are hashed as they go out, so what the service receives is what was
  // checked.
  platform::Sha256 hasher;
  std::uint64_t sent = 0;
  bool readFailed = false;
  const platform::BodySource source = [&](char* buf, std::size_t size) -> std::optional<std::size_t> {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - sent));
    // Zero marks the regular end of the body; nullopt below marks a failure. A file that ends
    // before `length` bytes must take the second way, or a shortened body would look finished.
    if (want == 0) return 0;
    const auto read = file.readAt(offset + sent, std::span<char>(buf, want));
    if (!read || *read == 0) {
      readFailed = true;
      return std::nullopt;
    }
    hasher.update(std::string_view(buf, *read));
    sent += *read;
    if (progress_ != nullptr) progress_->advance(*read);
    return *read;
  };
  TransferOptions options;
  options.limit = kPieceLimit;
  options.maxBody = kMaxPieceAnswer;
  const std::uint64_t before = progress_ != nullptr ? progress_->done() : 0;
  auto answer = transport_.Transfer(ctx, target.url, "PUT", *headers, TransferBody{source, length}, options);
  if (!answer) {
    // Takes back the progress of the failed attempt, so a second one does not count the same bytes
    // twice.
    if (progress_ != nullptr) progress_->moveTo(before);
    // The transport only sees a body that broke off; the flag tells that the file was the cause.
    // On cancellation the transport's own error is kept.
    if (readFailed && !ctx.cancelled()) return std::unexpected(fail(UploadCode::SourceChanged));
    return std::unexpected(answer.error());
  }
  // A successful answer is not enough: a file rewritten during the transfer can have the right
  // length and other content. Stopping here keeps execute from sending the completion request.
  if (sent != length || digestText(hasher.finish()) != expected) {
    return std::unexpected(fail(UploadCode::SourceChanged));
  }
  return std::string(platform::findHeader(answer->headers, "ETag").value_or(""));
}

// ---------------------------------------------------------------------------------------------
// Steps

Status Uploader::sendSingle(const platform::Context& ctx, UploadRecord& r, const platform::File& file,
                            const Initiation& first) {
  // Sends the whole file as one body, with the file's checksum as the expected one. Only an
  // expired target leads to a second try; other errors go straight back to the caller.
  const auto size = static_cast<std::uint64_t>(r.size);
  const ProgressScope shown(progress_, kSending, size);
  auto sent = send(ctx, first.upload_target, file, 0, size, r.checksum);
  if (sent) return {};
  if (!is(sent.error(), Code::TargetExpired)) return std::unexpected(sent.error());
  // The target was not accepted: ask for a fresh one under the same key, once.
  auto again = initiate(ctx, r);
  if (!again) return std::unexpected(again.error());
  // Another state than "staging" means that the service is already committing the upload or has
  // completed it, so there is nothing to send and execute goes on to the completion.
  if (again->state != "staging") return {};
  auto resent = send(ctx, again->upload_target, file, 0, size, r.checksum);
  if (!resent) return std::unexpected(resent.error());
  return {};
}

// A part on its way up: its place in the file, its checksum (taken before its authorization) and how
// its bytes go out.
struct Uploader::InFlight {
  std::int64_t number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string sum;
  // The bytes exactly as they were hashed, when they fit; otherwise they are read from the file again
  // as they go and hashed once more.
  bool held = false;
  std::string bytes;
  // Fed only when the bytes are read from the file during the transfer; for a held part it stays
  // unused.
  platform::Sha256 hasher;
  std::uint64_t sent = 0;
  bool readFailed = false;
  // Transfers begun for this part. It rises only after authorization and headers have succeeded,
  // and land allows a second transfer but no third.
  int attempts = 0;
};

// Turns the target's headers into those of the PUT and settles the length. The map distinguishes
// case, so a "content-length" from the target would stand beside our "Content-Length"; it is
// therefore compared and dropped. For 2 bytes the target's value must be exactly "2".
Result<HeaderMap> Uploader::putHeaders(const Target& target, std::uint64_t length) const {
  if (target.method != "PUT") return std::unexpected(fail(UploadCode::RecordInvalid));
  HeaderMap headers;
  for (const auto& [key, value] : target.headers) {
    const std::string k = platform::lowerAscii(key);
    if (k == "content-length") {
      if (value != std::to_string(length)) return std::unexpected(errCode(Code::TransferHeadersInvalid));
      continue;
    }
    headers[key] = value;
  }
  headers["Content-Length"] = std::to_string(length);
  return headers;
}

// Authorizes one part and starts its transfer, returning the transfer's number. The body source
// keeps references to `p` and `file` and runs later, inside NextTransfer, so both must stay in
// place until the transfer ends or is abandoned.
Result<int> Uploader::startPart(const platform::Context& ctx, const UploadRecord& r,
                                const platform::File& file, InFlight& p) {
  json::Value body = json::Value::object();
  body.add("checksum_sha256", json::Value::string(p.sum))
      .add("size", json::Value::number(std::to_string(p.length)));
  Target target;
  const ControlOutcome authorized =
      control(ctx, "POST", uploadPath(r) + "/parts/" + std::to_string(p.number) + "/authorize", {}, &body,
              into(readPartTarget, target));
  if (!authorized.ok()) return std::unexpected(*authorized.error);
  auto headers = putHeaders(target, p.length);
  if (!headers) return std::unexpected(headers.error());
  ++p.attempts;
  // The counters and the hasher start afresh because a second attempt sends the part from its
  // first byte. endPart must have taken the old `sent` off the progress before this point.
  p.sent = 0;
  p.readFailed = false;
  p.hasher = platform::Sha256();
  // Bytes read from the file are hashed as they go out, so what the service receives is what was
  // checked; held bytes are the very ones that were hashed.
  const platform::BodySource source = [this, &p, &file](char* buf,
                                                        std::size_t size) -> std::optional<std::size_t> {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, p.length - p.sent));
    if (want == 0) return 0;
    std::size_t got = want;
    if (p.held) {
      // Held bytes need no new hash, as they are the ones the part's checksum was computed from.
      std::memcpy(buf, p.bytes.data() + p.sent, want);
    } else {
      const auto read = file.readAt(p.offset + p.sent, std::span<char>(buf, want));
      if (!read || *read == 0) {
        p.readFailed = true;
        return std::nullopt;
      }
      got = *read;
      p.hasher.update(std::string_view(buf, got));
    }
    p.sent += got;
    if (progress_ != nullptr) progress_->advance(got);
    return got;
  };
  TransferOptions options;
  options.limit = kPieceLimit;
  options.maxBody = kMaxPieceAnswer;
  return transport_.StartTransfer(ctx, target.url, *headers, TransferBody{source, p.length}, options);
}

// Judges a finished transfer and returns the ETag needed to confirm the part. It handles failures
// first, since `sent` then tells how much progress to take back.
Result<std::string> Uploader::endPart(const platform::Context& ctx, InFlight& p,
                                      Result<platform::Response> answer) {
  if (!answer) {
    // What went up of a failed transfer is not on the service's side: the count goes back.
    if (progress_ != nullptr) progress_->moveTo(progress_->done() - p.sent);
    if (p.readFailed && !ctx.cancelled()) return std::unexpected(fail(UploadCode::SourceChanged));
    return std::unexpected(answer.error());
  }
  // The length is checked for both kinds of part, the digest only for one read from the file
  // during the transfer.
  if (p.sent != p.length || (!p.held && digestText(p.hasher.finish()) != p.sum)) {
    return std::unexpected(fail(UploadCode::SourceChanged));
  }
  std::string etag(platform::findHeader(answer->headers, "ETag").value_or(""));
  // Unlike a single upload, a part cannot go on without an ETag, because its confirmation and the
  // completion's part list both carry it.
  if (etag.empty()) return std::unexpected(fail(UploadCode::RecordInvalid));
  return etag;
}

// Sends the parts the service does not have yet, up to four at once, and saves the record after
// each confirmation. Parts are hashed and started in order but may finish in another one, so the
// confirmed ones are kept in a map sorted by part number.
Status Uploader::multipart(const platform::Context& ctx, UploadRecord& r, const platform::File& file) {
  // Runs first because it fills r.parts, which is read just below, with the service's view of what
  // has arrived.
  if (auto known = remoteParts(ctx, r); !known) return known;
  std::map<std::int64_t, Part> parts;  // the confirmed ones
  std::uint64_t already = 0;
  for (const Part& p : *r.parts) {
    parts[p.part_number] = p;
    already += static_cast<std::uint64_t>(p.size);
  }
  // The line starts at the bytes already confirmed, so a resumed upload does not begin at zero.
  const ProgressScope shown(progress_, kSending, static_cast<std::uint64_t>(r.size), already);
  // The parts live behind pointers so that their addresses hold while the map changes and while a
  // part moves to a new transfer number; the body sources refer to them.
  std::map<int, std::unique_ptr<InFlight>> flying;  // by transfer number
  std::uint64_t heldBytes = 0;                      // the bytes the parts in flight hold
  std::vector<std::string> spare;                   // buffers of parts that have landed

  // Waits for one transfer to end and confirms its part; a target the service no longer accepts gets a
  // fresh authorization, once.
  const auto land = [&]() -> Status {
    auto done = transport_.NextTransfer(ctx);
    // land is called only while parts are in flight, so having no transfer to report, or an
    // unknown number, means that the two sides disagree about what is running.
    if (!done) return std::unexpected(InternalError());
    auto it = flying.find(done->first);
    if (it == flying.end()) return std::unexpected(InternalError());
    std::unique_ptr<InFlight> p = std::move(it->second);
    flying.erase(it);
    auto etag = endPart(ctx, *p, std::move(done->second));
    // The second attempt is authorized under the same part number and gets a new transfer number.
    // A held part keeps its bytes and its share of the budget, so nothing is read from the file
    // again.
    if (!etag && is(etag.error(), Code::TargetExpired) && p->attempts < 2) {
      auto again = startPart(ctx, r, file, *p);
      if (!again) return std::unexpected(again.error());
      flying.emplace(*again, std::move(p));
      return {};
    }
    if (!etag) return std::unexpected(etag.error());
    const std::string n = std::to_string(p->number);
    json::Value body = json::Value::object();
    body.add("checksum_sha256", json::Value::string(p->sum))
        .add("etag", json::Value::string(*etag))
        .add("size", json::Value::number(std::to_string(p->length)));
    // The key is made of the resume identifier and the part number, so confirming the same part
    // again, even in a later run, is the same request to the service.
    const ControlOutcome confirmed = control(ctx, "POST", uploadPath(r) + "/parts/" + n + "/confirm",
                                             {{"Idempotency-Key", r.resumeId + "-part-" + n}}, &body, {});
    if (!confirmed.ok()) return std::unexpected(*confirmed.error);
    parts[p->number] = Part{p->number, static_cast<std::int64_t>(p->length), p->sum, *etag};
    if (p->held) {
      // The share is given back only once the part is confirmed, because until then its bytes may
      // be needed for a second attempt.
      heldBytes -= p->length;
      spare.push_back(std::move(p->bytes));
    }
    // The record lists a part only once the service has confirmed it, every confirmed one in order;
    // parts still in flight leave gaps, which a resume fills.
    r.parts->clear();
    for (const auto& [number, part] : parts) r.parts->push_back(part);
    return store_.save(r);
  };
  // Error exits from the loops go through here. The transfers must end before `flying` is
  // destroyed, since their sources point into its parts.
  const auto stop = [&](Status s) {
    transport_.AbandonTransfers();
    return s;
  };

  const std::int64_t count = partCount(r.size, r.partSize);
  for (std::int64_t n = 1; n <= count; ++n) {
    auto p = std::make_unique<InFlight>();
    p->number = n;
    // Part n starts at (n - 1) * partSize and the last one takes what is left. With 10 bytes in
    // parts of 4, part 3 starts at 8 and has min(4, 2) = 2 bytes.
    p->offset = static_cast<std::uint64_t>((n - 1) * r.partSize);
    p->length = static_cast<std::uint64_t>(std::min(r.partSize, r.size - (n - 1) * r.partSize));
    // Confirmed parts are not sent, but they are still hashed below and compared with the file.
    const bool toSend = !parts.contains(n);
    // A place is free before the part is read, so no more than the parts in flight are ever held.
    while (toSend && flying.size() >= kPartsInFlight) {
      if (auto landed = land(); !landed) return stop(landed);
    }
    // A part still to be sent is read once while the held bytes stay within their budget: hashed into
    // memory and sent from there. Buffers go from part to part, so memory does not grow with the file.
    p->held = toSend && heldBytes + p->length <= kHeldBudget;
    // With parts of 8 MiB, three fill the 24 MiB exactly and are held; a fourth in flight is
    // hashed first and read again as it goes out.
    if (p->held) {
      heldBytes += p->length;
      if (!spare.empty()) {
        p->bytes = std::move(spare.back());
        spare.pop_back();
      }
    }
    auto sum = checksum(ctx, file, p->offset, p->length, false, p->held ? &p->bytes : nullptr);
    if (!sum) return stop(std::unexpected(sum.error()));
    p->sum = std::move(*sum);
    if (!toSend) {
      const Part& known = parts.at(n);
      // A mismatch means that the service holds bytes other than those now in the file; mixing
      // them with new parts would produce an object that matches neither.
      if (known.size != static_cast<std::int64_t>(p->length) || known.checksum_sha256 != p->sum) {
        return stop(std::unexpected(fail(UploadCode::SourceChanged)));
      }
      continue;
    }
    auto started = startPart(ctx, r, file, *p);
    if (!started) return stop(std::unexpected(started.error()));
    flying.emplace(*started, std::move(p));
  }
  // The loop above waits only when it needs a place, so up to four parts can still be on their way
  // here.
  while (!flying.empty()) {
    if (auto landed = land(); !landed) return stop(landed);
  }

  // Rebuilds the list from 1 to count and fails on a gap, because the completion request sends
  // exactly this list.
  r.parts->clear();
  for (std::int64_t n = 1; n <= count; ++n) {
    auto it = parts.find(n);
    if (it == parts.end()) return std::unexpected(fail(UploadCode::RecordInvalid));
    r.parts->push_back(it->second);
  }
  return store_.save(r);
}

// Fetches the upload's status and makes the service's part list the record's own. A part the
// record has but the service does not is dropped and so sent again; one only the service has is
// kept, as after an interruption between a confirmation and the save.
Status Uploader::remoteParts(const platform::Context& ctx, UploadRecord& r) {
  UploadStatus remote;
  const Decoder decode = into(readUploadStatus, remote);
  const ControlOutcome out = control(ctx, "GET", uploadPath(r), {}, nullptr, decode);
  if (!out.ok()) return std::unexpected(*out.error);
  if (remote.upload_id != r.uploadId || remote.expected_size != r.size || remote.namespace_ != r.namespace_ ||
      remote.key != r.key || remote.checksum_sha256 != r.checksum) {
    return std::unexpected(fail(UploadCode::RecordInvalid));
  }
  // The two later states are accepted because execute also comes here when nothing is left to send
  // and only the part list is needed.
  if (remote.state != "staging" && remote.state != "committing" && remote.state != "completed") {
    return std::unexpected(fail(UploadCode::NotWritable));
  }
  if (r.partSize <= 0 || remote.parts.size() > kMaxParts)
    return std::unexpected(fail(UploadCode::RecordInvalid));
  const std::int64_t count = partCount(r.size, r.partSize);
  std::map<std::int64_t, Part> listed;
  // Numbers must lie between 1 and count, and emplace reports a repeated one. The list may still
  // have gaps.
  for (const Part& p : remote.parts) {
    if (p.part_number < 1 || p.part_number > count || p.size <= 0 || p.etag.empty() ||
        !listed.emplace(p.part_number, p).second) {
      return std::unexpected(fail(UploadCode::RecordInvalid));
    }
  }
  // When both sides list a part, size, checksum and ETag must agree. A conflict ends the upload
  // instead of one side being chosen.
  for (const Part& mine : r.parts.value_or(std::vector<Part>{})) {
    auto it = listed.find(mine.part_number);
    if (it != listed.end() &&
        (it->second.size != mine.size || it->second.checksum_sha256 != mine.checksum_sha256 ||
         it->second.etag != mine.etag)) {
      return std::unexpected(fail(UploadCode::RecordInvalid));
    }
  }
  r.parts.emplace();
  for (const auto& [n, p] : listed) r.parts->push_back(p);
  return store_.save(r);
}

// The common end of direct and background completion. The object is validated before it is stored,
// because a record with an object counts as finished and later runs return that object without
// another upload.
Result<Uploaded> Uploader::finish(UploadRecord& r, const Object& object) {
  if (auto valid = validateObject(r, object); !valid) return std::unexpected(valid.error());
  r.object = object;
  if (auto saved = store_.save(r); !saved) return std::unexpected(saved.error());
  return Uploaded{r.resumeId, object};
}

// Asks for the state of the background operation until it ends. Only "queued" and "running" lead
// to another round; an unknown state, or success without an object, is refused as invalid.
Result<Uploaded> Uploader::poll(const platform::Context& ctx, UploadRecord& r) {
  for (int i = 0; i < kMaxPolls; ++i) {
    Operation op;
    const Decoder decode = into(readOperation, op);
    const ControlOutcome out = control(ctx, "GET", "/v1/operations/" + r.operationId, {}, nullptr, decode);
    if (!out.ok()) return std::unexpected(*out.error);
    if (op.operation_id != r.operationId) return std::unexpected(fail(UploadCode::RecordInvalid));
    if (op.state == "queued" || op.state == "running") {
      if (auto waited = wait(ctx, kPollEvery); !waited) return std::unexpected(waited.error());
      continue;
    }
    if (op.state == "failed" || op.state == "cancelled") return std::unexpected(fail(UploadCode::Failed));
    if (op.state != "succeeded" || !op.object) return std::unexpected(fail(UploadCode::RecordInvalid));
    return finish(r, *op.object);
  }
  // Giving up here does not end the operation. Its identifier is in the record, so a later Resume
  // comes back to poll without starting another upload.
  return std::unexpected(fail(UploadCode::Pending));
}

// Carries a record from wherever it stands to a finished object. The tests run from the furthest
// stage back: a stored object ends the work, a stored operation needs only polling, and otherwise
// initiate tells whether bytes are still wanted.
Result<Uploaded> Uploader::execute(const platform::Context& ctx, UploadRecord& r,
                                   const platform::File& file) {
  if (r.object) {
    if (auto valid = validateObject(r, *r.object); !valid) return std::unexpected(valid.error());
    return Uploaded{r.resumeId, *r.object};
  }
  if (!r.operationId.empty()) return poll(ctx, r);
  auto started = initiate(ctx, r);
  if (!started) return std::unexpected(started.error());
  if (started->state == "staging") {
    const Status sent = r.multipart ? multipart(ctx, r, file) : sendSingle(ctx, r, file, *started);
    if (!sent) return std::unexpected(sent.error());
  } else if (r.multipart) {
    // Nothing is left to send, but the completion below needs the part list, and the record's own
    // may lack parts confirmed just before an interruption.
    if (auto known = remoteParts(ctx, r); !known) return std::unexpected(known.error());
  }
  // A file touched since its checksum was taken is not completed, even with the same bytes.
  if (auto same = sameSource(file, r); !same) return std::unexpected(same.error());

  json::Value body = json::Value::object();
  // A single upload sends an empty JSON object; only a multipart one names its parts.
  if (r.multipart) {
    json::Value parts = json::Value::array();
    for (const Part& p : *r.parts) parts.push(partValue(p));
    body.add("parts", std::move(parts));
  }
  Completion done;
  const Decoder decode = into(readCompletion, done);
  const ControlOutcome out = control(ctx, "POST", uploadPath(r) + "/complete",
                                     {{"Idempotency-Key", r.resumeId + "-complete"}}, &body, decode);
  if (!out.ok()) return std::unexpected(*out.error);
  // 202 means that the service goes on in the background. The operation identifier is saved before
  // the first poll, so an interruption while waiting leads back to poll.
  if (out.status == 202) {
    if (!validServiceId(done.operation_id)) return std::unexpected(fail(UploadCode::RecordInvalid));
    r.operationId = done.operation_id;
    if (auto saved = store_.save(r); !saved) return std::unexpected(saved.error());
    return poll(ctx, r);
  }
  if (!done.object) return std::unexpected(fail(UploadCode::RecordInvalid));
  return finish(r, *done.object);
}

// ---------------------------------------------------------------------------------------------
// Upload, Resume, Abort

Result<Uploaded> Uploader::Upload(const platform::Context& ctx, const std::string& path, std::string_view ns,
                                  std::string_view key) {
  // The cheap checks and the sign-in come before the hash, so a bad name or a missing identity
  // does not cost a full read of the file.
  if (!validNamespace(ns) || !validKey(key)) return std::unexpected(fail(UploadCode::SourceInvalid));
  auto identity = transport_.Identity(ctx);
  if (!identity) return std::unexpected(identity.error());
  const auto absolute = platform::absolutePath(path);
  if (!absolute) return std::unexpected(fail(UploadCode::SourceInvalid));
  auto file = platform::File::openRead(*absolute);
  if (!file) return std::unexpected(fail(UploadCode::SourceInvalid));
  const auto before = file->status();
  const std::string_view name = platform::baseName(*absolute);
  // Only a regular file with at least one byte is accepted. The name is sent to the service by
  // initiate, so its length and line breaks are checked here as well.
  if (!before || before->type != platform::FileType::Regular || before->size == 0 || name.size() > 255 ||
      name.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(fail(UploadCode::SourceInvalid));
  }
  // The lambda limits the life of the hashing progress line, which ends before the sending line
  // starts.
  auto sum = [&] {
    const ProgressScope shown(progress_, kHashing, before->size);
    return checksum(ctx, *file, 0, before->size, true);
  }();
  if (!sum) return std::unexpected(sum.error());
  const auto after = file->status();
  // The status taken before the hash must still hold after it, otherwise the checksum could mix
  // old and new content. The same values go into the record and are compared again before
  // completion.
  if (!after || after->size != before->size || after->modifiedNs != before->modifiedNs) {
    return std::unexpected(fail(UploadCode::SourceChanged));
  }
  auto random = platform::randomHex(16);
  if (!random) return std::unexpected(fail(UploadCode::RecordUnavailable));

  UploadRecord r;
  r.resumeId = std::move(*random);
  r.appId = identity->appId;
  r.identityId = identity->identityId;
  r.globalUserId = identity->globalUserId;
  r.file = *absolute;
  r.size = static_cast<std::int64_t>(before->size);
  r.modifiedAt = before->modifiedNs;
  r.checksum = *sum;
  r.namespace_ = std::string(ns);
  r.key = std::string(key);
  r.contentType = platform::mediaTypeFor(platform::extensionOf(*absolute));
  // A file of exactly kSingleLimit bytes still goes as a single body; one byte more makes it
  // multipart.
  r.multipart = r.size > kSingleLimit;
  r.parts.emplace();

  // The outcome leaves the lambda through `result`, while the lambda's Status tells only of
  // locking and the first save. Starting with an error keeps a lambda that was not run from
  // looking like a success.
  Result<Uploaded> result = std::unexpected(InternalError());
  const Status done = store_.locked(ctx, r.resumeId, false, [&]() -> Status {
    // The record is written before its number is shown and before the service hears of the upload,
    // so the number printed already leads to something Resume can read.
    if (auto saved = store_.save(r); !saved) return saved;
    if (progress_ != nullptr) progress_->write("上传恢复编号：" + r.resumeId + "\n");
    result = execute(ctx, r, *file);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

// Takes up a saved upload under its lock. The record is read inside the lock, so it cannot be one
// that another holder of the lock is still changing.
Result<Uploaded> Uploader::Resume(const platform::Context& ctx, std::string_view id) {
  Result<Uploaded> result = std::unexpected(InternalError());
  const Status done = store_.locked(ctx, id, true, [&]() -> Status {
    auto record = store_.read(id);
    if (!record) return std::unexpected(record.error());
    UploadRecord& r = *record;
    if (!validForResume(r, id)) return std::unexpected(fail(UploadCode::RecordInvalid));
    auto identity = transport_.Identity(ctx);
    if (!identity) return std::unexpected(identity.error());
    if (auto same = sameAccount(r, *identity); !same) return same;
    // A finished upload is answered from the record, so it works even when the source file has
    // since been deleted.
    if (r.object) {
      if (auto valid = validateObject(r, *r.object); !valid) return valid;
      result = Uploaded{r.resumeId, *r.object};
      return {};
    }
    auto file = platform::File::openRead(r.file);
    if (!file) return std::unexpected(fail(UploadCode::SourceChanged));
    const auto st = file->status();
    if (!st || st->type != platform::FileType::Regular)
      return std::unexpected(fail(UploadCode::SourceChanged));
    if (auto same = sameSource(*file, r); !same) return same;
    // The whole file is hashed again even though size and time agree, because new parts are about
    // to be joined to bytes sent in an earlier run.
    auto sum = [&] {
      const ProgressScope shown(progress_, kHashing, static_cast<std::uint64_t>(r.size));
      return checksum(ctx, *file, 0, static_cast<std::uint64_t>(r.size), true);
    }();
    if (!sum) return std::unexpected(sum.error());
    if (*sum != r.checksum) return std::unexpected(fail(UploadCode::SourceChanged));
    result = execute(ctx, r, *file);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return result;
}

// Ends an unfinished upload at the service and then forgets it here. The source file is not
// opened, so an upload can be aborted after its file is gone.
Status Uploader::Abort(const platform::Context& ctx, std::string_view id) {
  return store_.locked(ctx, id, true, [&]() -> Status {
    auto record = store_.read(id);
    if (!record) return std::unexpected(record.error());
    UploadRecord& r = *record;
    // A record with an object describes a completed upload, which is refused rather than deleted.
    if (r.resumeId != id || r.object) return std::unexpected(fail(UploadCode::RecordInvalid));
    auto identity = transport_.Identity(ctx);
    if (!identity) return std::unexpected(identity.error());
    if (auto same = sameAccount(r, *identity); !same) return same;
    if (r.uploadId.empty()) {
      // Keyed by the resume identifier: finds the upload if a create ever reached the service.
      if (!r.parts) r.parts.emplace();
      auto started = initiate(ctx, r);
      if (!started) return std::unexpected(started.error());
      // An upload that has left "staging" is being committed or already completed, so it is not
      // deleted.
      if (started->state != "staging") return std::unexpected(fail(UploadCode::NotWritable));
    }
    if (!validServiceId(r.uploadId)) return std::unexpected(fail(UploadCode::RecordInvalid));
    const ControlOutcome out =
        control(ctx, "DELETE", uploadPath(r), {{"Idempotency-Key", std::string(id) + "-abort"}}, nullptr, {});
    if (!out.ok()) return std::unexpected(*out.error);
    // The record goes last: when the delete request fails it is still there, and Abort can be
    // repeated with the same Idempotency-Key.
    return store_.remove(id);
  });
}

}  // namespace kelto::qiv
