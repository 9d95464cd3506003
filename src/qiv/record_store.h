// Where an upload's resume records live and how they are kept: the record directory of one
// configuration, atomic saves, strict reads, removal, and the per-record cross-process lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "contracts/error.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "qiv/record.h"

namespace kelto::qiv {

// The record directory of one configuration: <configDir>/kelto/uploads/<scope>, the scope being the
// first 16 bytes of SHA-256(apiUrl LF corvaneUrl LF appId) in hex. Records made under one
// configuration are invisible under another.
std::string recordDir(std::string_view configDir, const config::Public& config);

// The records of one directory: <id>.json beside its lock file <id>.lock.
class RecordStore {
 public:
  // `dir` is recordDir(...); `clock` times the wait for a record's lock.
  RecordStore(std::string dir, platform::Clock clock);

  // Atomic replacement of the record file: a reader finds the old record or the new one, never a mix.
  // UPLOAD_RECORD_INVALID (a bad identifier, an encoding too long), UPLOAD_RECORD_UNAVAILABLE (the
  // directory or file cannot be written).
  Status save(const UploadRecord& record) const;

  // The record `id` as stored. UPLOAD_RECORD_INVALID when there is none or it cannot be read.
  Result<UploadRecord> read(std::string_view id) const;

  // Removes the record file (its lock file stays). UPLOAD_RECORD_UNAVAILABLE when that fails.
  Status remove(std::string_view id) const;

  // Runs `action` while holding the record's cross-process lock (attempts every 50 ms for up to 5 s).
  // UPLOAD_RECORD_INVALID for a bad identifier, or, when `existing` is set, for an identifier with
  // neither a record nor a lock file (nothing is created for it); UPLOAD_LOCKED when another holds the
  // lock throughout; UPLOAD_RECORD_UNAVAILABLE when the lock file cannot be created, opened or locked
  // (a read-only directory, say: retrying would not help).
  Status locked(const platform::Context& ctx, std::string_view id, bool existing,
                const std::function<Status()>& action) const;

 private:
  std::string path(std::string_view id, std::string_view suffix) const;

  std::string dir_;
  platform::Clock clock_;
};

}  // namespace kelto::qiv
