// The resumable uploader: a local file goes to the file service in one PUT (up to 8 MiB) or in parts,
// every step the service acknowledges is saved in the upload's resume record before the next one, and
// a later invocation continues (Resume) or abandons (Abort) the upload from that record.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/file.h"
#include "qiv/answers.h"
#include "qiv/progress.h"
#include "qiv/record.h"
#include "qiv/record_store.h"
#include "qiv/transport.h"

namespace kelto::qiv {

// A finished upload: the resume identifier and the stored object.
struct Uploaded {
  std::string resumeId;
  Object object;
};

class Uploader {
 public:
  // `transport` and `progress` (null: silent) must outlive the uploader; `dir` is recordDir(...); `clock`
  // times the pauses between polls, retries and lock attempts. `progress` receives the uploader's lines and
  // counts the bytes hashed and sent.
  Uploader(UploadTransport& transport, std::string dir, Progress* progress,
           platform::Clock clock = platform::systemClock());

  // Uploads the file at `path` to `key` in `ns`. The record is saved, and "上传恢复编号：<id>" written
  // to the progress stream, before the first request to the file service. Errors: UPLOAD_SOURCE_INVALID
  // (bad namespace or key, not a non-empty regular file, a bad name), UPLOAD_SOURCE_CHANGED (the file
  // changed while being read or sent), UPLOAD_RECORD_UNAVAILABLE / UPLOAD_RECORD_INVALID (the record
  // cannot be saved, or its lock file cannot be made), UPLOAD_LOCKED, UPLOAD_CANCELLED, UPLOAD_NOT_WRITABLE,
  // UPLOAD_FAILED, UPLOAD_PENDING (completion still running: resume later); the client's codes and the
  // session's unchanged. The record stays for Resume on every failure after it was saved.
  Result<Uploaded> Upload(const platform::Context& ctx, const std::string& path, std::string_view ns,
                          std::string_view key);

  // Continues the upload of the record `id`, under its lock. A finished record returns its object
  // again without any request. UPLOAD_RECORD_INVALID (no such record, for which no lock file is made, or
  // one that cannot be resumed),
  // AUTH_ACCOUNT_MISMATCH (another application or user), UPLOAD_SOURCE_CHANGED (the source is no
  // longer byte for byte the one the upload began with; nothing of it is sent), and Upload's errors.
  Result<Uploaded> Resume(const platform::Context& ctx, std::string_view id);

  // Abandons the upload at the file service and removes its record. UPLOAD_RECORD_INVALID (no such
  // record, a finished one, or another identifier inside), AUTH_ACCOUNT_MISMATCH, UPLOAD_NOT_WRITABLE,
  // UPLOAD_RECORD_UNAVAILABLE (the record could not be removed), and the client's codes (the record
  // then stays, and the abort may be repeated).
  Status Abort(const platform::Context& ctx, std::string_view id);

 private:
  // Unpadded Base64url SHA-256 of `length` bytes of `file` from `offset`, read by position; `shown`
  // counts the bytes on the progress line, and `keep`, when given, receives the bytes read.
  // UPLOAD_CANCELLED when the run ends, UPLOAD_SOURCE_INVALID when reading fails.
  Result<std::string> checksum(const platform::Context& ctx, const platform::File& file, std::uint64_t offset,
                               std::uint64_t length, bool shown = false, std::string* keep = nullptr);
  Result<Uploaded> execute(const platform::Context& ctx, UploadRecord& record, const platform::File& file);
  Result<Initiation> initiate(const platform::Context& ctx, UploadRecord& record);
  ControlOutcome control(const platform::Context& ctx, std::string_view method, const std::string& path,
                         const HeaderMap& headers, const json::Value* body, const Decoder& decode);
  Status wait(const platform::Context& ctx, std::chrono::milliseconds d);
  Result<std::string> send(const platform::Context& ctx, const Target& target, const platform::File& file,
                           std::uint64_t offset, std::uint64_t length, const std::string& expected);
  Status sendSingle(const platform::Context& ctx, UploadRecord& record, const platform::File& file,
                    const Initiation& first);
  // Parts go up several at once: each hashed, then authorized and started while earlier ones are in
  // flight, and confirmed (and listed in the record) as its transfer ends.
  Status multipart(const platform::Context& ctx, UploadRecord& record, const platform::File& file);
  struct InFlight;
  // The target's headers for a PUT of `length` bytes (its own Content-Length checked and replaced).
  Result<HeaderMap> putHeaders(const Target& target, std::uint64_t length) const;
  // Authorizes part `p` and starts its transfer; `p` and `file` must outlive it.
  Result<int> startPart(const platform::Context& ctx, const UploadRecord& record, const platform::File& file,
                        InFlight& p);
  // Checks an ended transfer of `p`: the entity tag, or why the part is not to be confirmed.
  Result<std::string> endPart(const platform::Context& ctx, InFlight& p, Result<platform::Response> answer);
  Status remoteParts(const platform::Context& ctx, UploadRecord& record);
  Result<Uploaded> poll(const platform::Context& ctx, UploadRecord& record);
  Result<Uploaded> finish(UploadRecord& record, const Object& object);

  UploadTransport& transport_;
  RecordStore store_;
  Progress* progress_;
  platform::Clock clock_;
};

// The checks of a stored object against its record: its version id well formed; namespace, key, size
// and media type equal; checksum, application and owner empty or the record's (an owner only as a
// user). UPLOAD_RECORD_INVALID otherwise.
Status validateObject(const UploadRecord& record, const Object& object);

}  // namespace kelto::qiv
