// Downloads: a ticket checked against the asset and the service's clock, the bytes streamed into a
// temporary file beside the target while they are counted and hashed, and the verified file put in
// place in one step.
#include <charconv>
#include <chrono>
#include <limits>

#include "assets/client.h"
#include "assets/failure.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "qiv/failure.h"
#include "qiv/progress.h"

namespace kelto::assets {

namespace {

using namespace std::chrono_literals;

constexpr auto kDownloadLimit = std::chrono::minutes(30);
constexpr auto kClockSkew = 30s;
constexpr auto kTicketLifetime = 62s;
constexpr std::size_t kBuffer = 32768;

std::unexpected<Error> fail(Code code) {
  return std::unexpected(failure(code));
}

// The temporary files' names; a killed download's are removed by the next one into that directory.
constexpr std::string_view kTempPrefix = ".kelto-download-";
constexpr std::string_view kTempSuffix = ".tmp";

// The output's directory, opened once, when the first bytes arrive: the temporary file is created,
// put in place and removed through it, so a directory swapped in on the output's path meanwhile is
// never written to.
class Destination {
 public:
  Destination(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  // The open directory; null when it cannot be opened.
  const platform::Directory* open() {
    if (!opened_) {
      opened_ = true;
      auto dir = platform::Directory::open(dir_);
      if (dir) {
        open_.emplace(std::move(*dir));
        open_->removeAbandoned(kTempPrefix, kTempSuffix);
      }
    }
    return open_ ? &*open_ : nullptr;
  }
  const std::string& name() const { return name_; }

 private:
  std::string dir_;
  std::string name_;
  bool opened_ = false;
  std::optional<platform::Directory> open_;
};

// Removes a temporary file's name when the download ends, whatever happened; after a link the target
// keeps the file.
class TempName {
 public:
  TempName(const platform::Directory& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() { (void)dir_.remove(name_); }
  const std::string& name() const { return name_; }

 private:
  const platform::Directory& dir_;
  std::string name_;
};

// Takes one transfer's body: created on the first bytes in the target's directory, at most `size` + 1
// bytes written through a fixed buffer and hashed on the way.
class Receiver {
 public:
  enum class Trouble { None, TooLong, WriteFailed };

  // `progress` (null: none) counts the bytes taken; a new receiver starts it from 0 again.
  Receiver(Destination& destination, std::uint64_t size, qiv::Progress* progress)
      : destination_(destination), size_(size), progress_(progress) {
    buffer_.reserve(kBuffer);
    if (progress_ != nullptr) progress_->moveTo(0);
  }

  bool take(std::string_view chunk) {
    if (!file_ && !open()) return false;
    if (chunk.size() > size_ - std::min(count_, size_)) {
      trouble_ = Trouble::TooLong;
      return false;
    }
    count_ += chunk.size();
    hash_.update(chunk);
    if (progress_ != nullptr) progress_->advance(chunk.size());
    while (!chunk.empty()) {
      const std::size_t n = std::min(chunk.size(), kBuffer - buffer_.size());
      buffer_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (buffer_.size() == kBuffer && !flush()) return false;
    }
    return true;
  }

  // Writes what is buffered, flushes the file to stable storage and gives it the permissions of the
  // user's new files. The file stays open, and so held, until the download ends.
  bool finish() {
    if (!file_ && !open()) return false;
    if (!flush() || !file_->sync() || !file_->permit(mode_)) {
      trouble_ = Trouble::WriteFailed;
      return false;
    }
    return true;
  }

  // Puts the finished file in place under the output's name: replacing what is there, or only where
  // nothing is.
  std::expected<void, platform::FileFailure> place(bool replace) {
    const platform::Directory& dir = *destination_.open();
    // The temporary name must still lead to the verified file, not to one put in its place.
    const auto named = dir.status(name_->name());
    const auto held = file_->status();
    if (!named || !held || named->type != platform::FileType::Regular || named->device != held->device ||
        named->inode != held->inode) {
      return std::unexpected(platform::FileFailure::Other);
    }
    return replace ? dir.rename(name_->name(), destination_.name())
                   : dir.link(name_->name(), destination_.name());
  }

  Trouble trouble() const { return trouble_; }
  std::uint64_t count() const { return count_; }
  std::string digest() {
    const auto d = hash_.finish();
    return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

 private:
  bool open() {
    const platform::Directory* dir = destination_.open();
    auto temp = dir ? platform::File::createHeld(*dir, kTempPrefix, kTempSuffix)
                    : std::expected<platform::HeldTemp, platform::FileFailure>(
                          std::unexpected(platform::FileFailure::Other));
    if (!temp) {
      trouble_ = Trouble::WriteFailed;
      return false;
    }
    name_.emplace(*dir, std::move(temp->name));
    file_.emplace(std::move(temp->file));
    mode_ = temp->newFileMode;
    return true;
  }
  bool flush() {
    if (buffer_.empty()) return true;
    if (!file_->write(buffer_)) {
      trouble_ = Trouble::WriteFailed;
      return false;
    }
    buffer_.clear();
    return true;
  }

  Destination& destination_;
  std::uint64_t size_;
  qiv::Progress* progress_;
  std::optional<TempName> name_;  // declared before the file: the file closes before its name goes
  std::optional<platform::File> file_;
  std::uint32_t mode_ = 0;
  std::string buffer_;
  platform::Sha256 hash_;
  std::uint64_t count_ = 0;
  Trouble trouble_ = Trouble::None;
};

std::optional<std::uint64_t> contentLength(const platform::Headers& headers) {
  const auto value = platform::findHeader(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return ~std::uint64_t{0};
  return n;
}

}  // namespace

Result<DownloadTicket> Client::ticket(const platform::Context& ctx, const Asset& asset) {
  return ticketUntil(ctx, asset, std::nullopt);
}

Result<DownloadTicket> Client::ticketUntil(const platform::Context& ctx, const Asset& asset,
                                           std::optional<platform::Time> deadline) {
  DownloadTicket t;
  std::string date;
  auto done = request(
      ctx,
      Call{.method = "POST", .path = "/v1/assets/" + asset.id + "/download-ticket", .deadline = deadline},
      [&](const json::Value& data) {
        auto read = readDownloadTicket(data);
        if (read) t = std::move(*read);
        return read.has_value();
      },
      &date);
  if (!done) return std::unexpected(std::move(done.error()));

  // The ticket's lifetime is judged on the service's clock, once that is known to be close to ours.
  const platform::Time now = clock.now();
  platform::Time reference = now;
  if (!date.empty()) {
    const auto served = platform::parseHTTPDate(date, now);
    if (!served || *served < now - kClockSkew || *served > now + kClockSkew)
      return fail(Code::DownloadInvalid);
    reference = *served;
  }
  if (t.versionId != asset.versionId || t.size != asset.size || t.method != "GET" ||
      t.expiresAt.time <= reference || t.expiresAt.time > reference + kTicketLifetime ||
      (!t.checksumSha256.empty() && !validChecksum(t.checksumSha256))) {
    return fail(Code::DownloadInvalid);
  }
  // The bytes are verified against the ticket's digest or, lacking one, the asset's own; two digests
  // must agree. Without any, nothing could tell the asset's bytes from another object's of its size.
  if (t.checksumSha256.empty()) {
    if (asset.checksumSha256.empty()) return fail(Code::DownloadInvalid);
    t.checksumSha256 = asset.checksumSha256;
  } else if (!asset.checksumSha256.empty() && t.checksumSha256 != asset.checksumSha256) {
    return fail(Code::DownloadInvalid);
  }
  return t;
}

Result<Asset> Client::Download(const platform::Context& ctx, std::string_view id, std::string_view output,
                               bool overwrite, qiv::Progress* progress) {
  const platform::Time deadline = clock.now() + kDownloadLimit;
  // "out/new/" names a directory; made absolute it would read as the file "out/new".
  if (platform::namesDirectory(output)) return fail(Code::InputInvalid);
  const auto target = platform::absolutePath(output);
  if (!target || target->empty()) return fail(Code::InputInvalid);
  if (!overwrite) {
    const auto there = platform::fileStatus(*target, platform::FinalLink::NoFollow);
    if (there) return fail(Code::DownloadExists);
    if (there.error() != platform::FileFailure::NotFound) return fail(Code::DownloadWriteFailed);
  }

  auto asset = Get(ctx, id);
  if (!asset) return asset;
  auto t = ticketUntil(ctx, *asset, deadline);
  if (!t) return std::unexpected(std::move(t.error()));

  const auto size = static_cast<std::uint64_t>(asset->size);
  const qiv::ProgressScope shown(progress, "下载", size);
  Destination destination(std::string(platform::parentDir(*target)),
                          std::string(platform::baseName(*target)));
  std::optional<Receiver> receiver;
  Result<platform::Response> answer;
  for (int attempt = 0;; ++attempt) {
    // Each attempt starts a file of its own: nothing of a refused transfer is kept.
    receiver.reset();
    receiver.emplace(destination, size, progress);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= 0ms) return fail(Code::DownloadTimeout);
    // The receiver bounds the body at the asset's size; the transfer's own cap is for small answers.
    qiv::TransferOptions options{.limit = left,
                                 .sink = [&r = *receiver](std::string_view chunk) { return r.take(chunk); },
                                 .maxBody = std::numeric_limits<std::size_t>::max()};
    answer = bytes_.Transfer(ctx, t->url, t->method, t->headers, std::nullopt, options);
    if (answer || attempt > 0 || !is(answer.error(), qiv::Code::TargetExpired)) break;
    t = ticketUntil(ctx, *asset, deadline);
    if (!t) return std::unexpected(std::move(t.error()));
  }

  switch (receiver->trouble()) {
    case Receiver::Trouble::TooLong:
      return fail(Code::DownloadInvalid);
    case Receiver::Trouble::WriteFailed:
      return fail(Code::DownloadWriteFailed);
    case Receiver::Trouble::None:
      break;
  }
  if (!answer) {
    // A transfer that was stopped, or broke off, says nothing of the content: an interrupt and the
    // time limit read as what they are, anything else as the transfer's own failure. The transfer's
    // timer is not this clock: a failure within a second of the deadline is the deadline's.
    if (ctx.cancelled()) return fail(Code::DownloadCancelled);
    if (clock.now() + 1s >= deadline) return fail(Code::DownloadTimeout);
    return std::unexpected(std::move(answer.error()));
  }
  if (const auto length = contentLength(answer->headers); length && *length != size) {
    return fail(Code::DownloadInvalid);
  }
  if (receiver->count() != size || receiver->digest() != t->checksumSha256)
    return fail(Code::DownloadInvalid);
  if (!receiver->finish()) return fail(Code::DownloadWriteFailed);

  const auto placed = receiver->place(overwrite);
  if (!placed) {
    return fail(placed.error() == platform::FileFailure::Exists ? Code::DownloadExists
                                                                : Code::DownloadWriteFailed);
  }
  // The file is in place; making its name durable is the last, best-effort step.
  (void)destination.open()->sync();
  return asset;
}

}  // namespace kelto::assets
