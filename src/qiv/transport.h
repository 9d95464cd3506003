// The two seams through which the uploader and the download code reach the file service. The QIV
// client (client.h) is their one real implementation; unit tests script them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/identity.h"
#include "contracts/error.h"
#include "json/document.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kelto::qiv {

// Extra headers of a control request, or the headers a presigned target asks for.
using HeaderMap = std::map<std::string, std::string>;

// Reads a control answer into the caller's record; false refuses the answer.
using Decoder = std::function<bool(const json::Value& answer)>;

// What one control request came to.
struct ControlOutcome {
  int status = 0;                 // the answer's status; 0 when no answer arrived
  std::optional<Error> error;     // set on failure
  std::chrono::seconds delay{0};  // a throttling answer's (429, 503) requested pause, else 0
  bool throttled = false;         // the error came from a throttling answer and carries `delay`

  bool ok() const { return !error; }
};

// The body of a byte transfer: read as the request goes out, `size` bytes in all.
struct TransferBody {
  platform::BodySource source;
  std::uint64_t size = 0;
};

// The most of an upload piece's answer that is read. The service tells a piece's outcome by its status
// and "ETag" header, so the body is read only to be dropped, which lets the connection carry the next
// piece; 64 KiB and one byte is what the upload protocol drains. A longer body is left unread and the
// connection closed.
inline constexpr std::size_t kMaxPieceAnswer = 65537;

// A byte transfer's options besides its target.
struct TransferOptions {
  std::chrono::milliseconds limit{0};     // the whole exchange; 0 leaves it to the run's context
  platform::BodySink sink;                // receives the answer's body; empty keeps it in the response
  std::size_t maxBody = kMaxPieceAnswer;  // without a sink: read and dropped up to this, the rest unread
};

// Byte transfers to presigned targets.
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;

  // Sends `method` ("GET", "HEAD" or "PUT") to the presigned https `url` with the target's own
  // `headers`, screened so that no credential, cookie or hop-by-hop header travels. No credential of
  // the program's is added. Returns the 2xx answer; otherwise QIV_SOURCE_INVALID (the URL is not a
  // plain https URL), QIV_INVALID_RESPONSE (another method), QIV_TRANSFER_HEADERS_INVALID (a header
  // refused; nothing is sent), QIV_TARGET_EXPIRED (401 or 403: ask for a new target) or
  // QIV_UNAVAILABLE (any other status, no answer, a cut or oversized body).
  virtual Result<platform::Response> Transfer(const platform::Context& ctx, std::string_view url,
                                              std::string_view method, const HeaderMap& headers,
                                              std::optional<TransferBody> body,
                                              const TransferOptions& options) = 0;
};

// Everything the uploader needs of the file service.
class UploadTransport : public ByteTransport {
 public:
  // One control request on the trusted origin with the grant (retried once after a 401). `headers`
  // may hold only "If-Match", "If-None-Match" ("*") and "Idempotency-Key"; `body`, when given, is
  // sent as JSON; `decode`, when given, reads the 2xx answer (else the body is not read). See
  // Client::ControlWithHeaders for every outcome.
  virtual ControlOutcome ControlWithHeaders(const platform::Context& ctx, std::string_view method,
                                            std::string_view path, const HeaderMap& headers,
                                            const json::Value* body, const Decoder& decode) = 0;

  // Part transfers in flight: a PUT screened as Transfer's, started beside those already running (the
  // caller keeps at most 4 at once); its number. The body's source is read as the bytes go up, while
  // NextTransfer runs.
  virtual Result<int> StartTransfer(const platform::Context& ctx, std::string_view url,
                                    const HeaderMap& headers, TransferBody body,
                                    const TransferOptions& options) = 0;
  // Moves the started transfers on until one ends: its number and outcome, as Transfer would give it.
  // nullopt when none runs.
  virtual std::optional<std::pair<int, Result<platform::Response>>> NextTransfer(
      const platform::Context& ctx) = 0;
  // Ends every started transfer unfinished.
  virtual void AbandonTransfers() = 0;

  // The signed-in identity the client is bound to; obtains a grant on the way. The grant's errors
  // (Client::Identity) come back unchanged.
  virtual Result<auth::Identity> Identity(const platform::Context& ctx) = 0;
};

}  // namespace kelto::qiv
