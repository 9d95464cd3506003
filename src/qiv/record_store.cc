/*
 * Keeps upload records as files in a directory derived from the configuration and maps platform
 * failures to upload error codes. save writes a temporary file and renames it over the record,
 * while read passes the file's text through decodeRecord. These operations take no lock
 * themselves; a caller that needs several of them to be undisturbed runs them inside the action
 * given to locked.
 */
#include "qiv/record_store.h"

#include <chrono>
#include <utility>

#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "qiv/failure.h"

namespace kelto::qiv {

namespace {

using namespace std::chrono_literals;

constexpr platform::LockPatience kLockPatience{50ms, 5s};

std::unexpected<Error> fail(UploadCode c) {
  return std::unexpected(uploadError(c));
}

}  // namespace

std::string recordDir(std::string_view configDir, const config::Public& config) {
  // The line breaks keep the fields apart: without them "ab" with "c" and "a" with "bc" would give
  // the same digest.
  const auto digest = platform::sha256(config.apiUrl + "\n" + config.corvaneUrl + "\n" + config.appId);
  const std::string scope = platform::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  return platform::joinPath(platform::joinPath(platform::joinPath(configDir, "kelto"), "uploads"), scope);
}

RecordStore::RecordStore(std::string dir, platform::Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::string RecordStore::path(std::string_view id, std::string_view suffix) const {
  return platform::joinPath(dir_, std::string(id) + std::string(suffix));
}

Status RecordStore::save(const UploadRecord& record) const {
  if (!validResumeId(record.resumeId)) return fail(UploadCode::RecordInvalid);
  if (!platform::makePrivateDirs(dir_)) return fail(UploadCode::RecordUnavailable);
  const std::string text = encodeRecord(record);
  // read uses the same limit, so a record too long to be read back never replaces a good one.
  if (text.size() > kMaxRecord) return fail(UploadCode::RecordInvalid);
  // The temporary file is made in the record's own directory so that the rename does not cross
  // file systems.
  auto temp = platform::File::createTemp(dir_, ".upload-", ".tmp");
  if (!temp) return fail(UploadCode::RecordUnavailable);
  const std::string tempPath = temp->path;
  // The contents are synced before the rename; otherwise a crash could leave the record's name on
  // incomplete data.
  const bool written = temp->file.write(text) && temp->file.sync() && temp->file.close();
  // The rename is the commit point: before it the previous record stands whole, after it the new one.
  const bool placed =
      written && platform::renameFile(tempPath, path(record.resumeId, ".json")) && platform::syncDir(dir_);
  // The failure may also be that of syncDir, after the rename: the new record is then in place
  // although an error is returned, and the temporary name no longer exists.
  if (!placed) {
    (void)platform::removeFile(tempPath);
    return fail(UploadCode::RecordUnavailable);
  }
  return {};
}

Result<UploadRecord> RecordStore::read(std::string_view id) const {
  const auto text = platform::readSmallFile(path(id, ".json"), kMaxRecord);
  if (!text) return fail(UploadCode::RecordInvalid);
  auto record = decodeRecord(*text);
  if (!record) return fail(UploadCode::RecordInvalid);
  return std::move(*record);
}

Status RecordStore::remove(std::string_view id) const {
  if (!platform::removeFile(path(id, ".json"))) return fail(UploadCode::RecordUnavailable);
  return {};
}

Status RecordStore::locked(const platform::Context& ctx, std::string_view id, bool existing,
                           const std::function<Status()>& action) const {
  if (!validResumeId(id)) return fail(UploadCode::RecordInvalid);
  const std::string lockPath = path(id, ".lock");
  // An identifier nobody ever used leaves nothing behind: a lock file is made only for a record.
  const auto absent = [](const std::string& p) {
    // Only a definite "not found" counts as absent. After another failure the code goes on and
    // lets opening the lock file decide.
    const auto st = platform::fileStatus(p, platform::FinalLink::NoFollow);
    return !st && st.error() == platform::FileFailure::NotFound;
  };
  if (existing && absent(lockPath) && absent(path(id, ".json"))) return fail(UploadCode::RecordInvalid);
  if (!platform::makePrivateDirs(dir_)) return fail(UploadCode::RecordUnavailable);
  auto lock = platform::LockFile::open(lockPath);
  if (!lock) return fail(UploadCode::RecordUnavailable);
  switch (platform::lockWithin(ctx, clock_, *lock, kLockPatience)) {
    case platform::LockAttempt::Acquired:
      break;
    case platform::LockAttempt::Busy:
      return fail(UploadCode::Locked);
    case platform::LockAttempt::Failed:
      return fail(UploadCode::RecordUnavailable);
  }
  Status result = action();
  lock->unlock();
  return result;
}

}  // namespace kelto::qiv
