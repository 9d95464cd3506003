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

// Removes a temporary file's name when the download ends, whatever happened; after a link the target
// keeps the file.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() { (void)platform::removeFile(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Takes one transfer's body: created on the first bytes in the target's directory, at most `size` + 1
// bytes written through a fixed buffer and hashed on the way.
class Receiver {
 public:
  enum class Trouble { None, TooLong, WriteFailed };

  // `progress` (null: none) counts the bytes taken; a new receiver starts it from 0 again.
  Receiver(std::string dir, std::uint64_t size, qiv::Progress* progress)
      : dir_(std::move(dir)), size_(size), progress_(progress) {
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

  // Writes what is buffered and flushes the file to stable storage, then closes it.
  bool finish() {
    if (!file_ && !open()) return false;
    if (!flush() || !file_->sync() || !file_->close()) {
      trouble_ = Trouble::WriteFailed;
      return false;
    }
    return true;
  }

  Trouble trouble() const { return trouble_; }
  std::uint64_t count() const { return count_; }
  std::string digest() {
    const auto d = hash_.finish();
    return platform::base64Url(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  const std::string* path() const { return name_ ? &name_->path() : nullptr; }

 private:
  bool open() {
    auto temp = platform::File::createTemp(dir_, ".kelto-download-", ".tmp");
    if (!temp) {
      trouble_ = Trouble::WriteFailed;
      return false;
    }
    name_.emplace(std::move(temp->path));
    file_.emplace(std::move(temp->file));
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

  std::string dir_;
  std::uint64_t size_;
  qiv::Progress* progress_;
  std::optional<TempName> name_;  // declared before the file: the file closes before its name goes
  std::optional<platform::File> file_;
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
  const auto checksum =
      t.checksumSha256.empty() ? std::optional<std::string>() : platform::decodeBase64Url(t.checksumSha256);
  if (t.versionId != asset.versionId || t.size != asset.size || t.method != "GET" ||
      t.expiresAt.time <= reference || t.expiresAt.time > reference + kTicketLifetime ||
      (!t.checksumSha256.empty() && (!checksum || checksum->size() != 32))) {
    return fail(Code::DownloadInvalid);
  }
  return t;
}

Result<Asset> Client::Download(const platform::Context& ctx, std::string_view id, std::string_view output,
                               bool overwrite, qiv::Progress* progress) {
  const platform::Time deadline = clock.now() + kDownloadLimit;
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
  std::optional<Receiver> receiver;
  Result<platform::Response> answer;
  for (int attempt = 0;; ++attempt) {
    // Each attempt starts a file of its own: nothing of a refused transfer is kept.
    receiver.reset();
    receiver.emplace(std::string(platform::parentDir(*target)), size, progress);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= 0ms) return fail(Code::ServiceUnavailable);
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
    // Bytes had begun to arrive: the body broke off. Before any, the transfer's own error stands.
    if (receiver->count() > 0) return fail(Code::DownloadInvalid);
    return std::unexpected(std::move(answer.error()));
  }
  if (const auto length = contentLength(answer->headers); length && *length != size) {
    return fail(Code::DownloadInvalid);
  }
  if (receiver->count() != size || (!t->checksumSha256.empty() && receiver->digest() != t->checksumSha256)) {
    return fail(Code::DownloadInvalid);
  }
  if (!receiver->finish()) return fail(Code::DownloadWriteFailed);

  const std::string& temp = *receiver->path();
  const auto placed = overwrite ? platform::renameFile(temp, *target) : platform::linkFile(temp, *target);
  if (!placed) {
    return fail(placed.error() == platform::FileFailure::Exists ? Code::DownloadExists
                                                                : Code::DownloadWriteFailed);
  }
  // The file is in place; making its name durable is the last, best-effort step.
  (void)platform::syncDir(std::string(platform::parentDir(*target)));
  return asset;
}

}  // namespace kelto::assets
