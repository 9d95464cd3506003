/*
 * Obtains a short-lived grant with the signed-in user's token, checks the answer against that user
 * and the configured origin, then sends control requests with the grant and byte transfers without
 * it. A control call runs from ControlWithHeaders through controlOnce, authorized and grantFor to
 * requestGrant and readGrant, and stops at the cache when the grant kept there has enough time
 * left. Byte transfers skip that path: transferRequest screens target and headers, bytes_ sends,
 * and transferOutcome maps the result. Control calls share grant_ and bound_; a failure in
 * authorized clears the first and leaves the second. StartTransfer puts its request into
 * inFlight_, where it stays until NextTransfer or AbandonTransfers releases it.
 */
#include "qiv/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "api/retry_after.h"
#include "json/binding.h"
#include "json/writer.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "qiv/failure.h"

namespace kelto::qiv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenPath = "/mobile/v1/me/files/token";
// Bounds the user's token, the grant's token and also the decoded claims text in readGrant.
constexpr std::size_t kMaxToken = 16384;
// Four times kMaxToken, which leaves room for the other fields of the answer. A longer body makes
// the send fail as TooLarge, which requestGrant reports as InvalidResponse.
constexpr std::size_t kMaxTokenAnswer = 65536;
constexpr std::size_t kMaxControlBody = platform::kMaxAnswer;  // sent and read
constexpr auto kRequestLimit = 30s;
// A cached grant this close to its end is not handed out: a request made with it could outlive it.
constexpr auto kGrantMargin = 30s;

// Status 0 stands for a request that was refused here or got no answer. The delay and the
// throttled flag start out unset; byStatus fills them in for 429 and 503.
ControlOutcome failed(int status, Error e) {
  return ControlOutcome{status, std::move(e), 0s, false};
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Printable ASCII without space: what a bearer token may hold.
bool validToken(std::string_view t) {
  // The range from '!' to '~' shuts out spaces, control characters and line breaks. Bytes from
  // 0x80 up fail whether char is signed or not: they are then either negative or above '~'.
  return !t.empty() && t.size() <= kMaxToken &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '!' && c <= '~'; });
}

// A CR or LF inside a key or value would end the header line early and turn the rest into a header
// of its own.
bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// An empty string, a sign or a space fails; leading zeros pass.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "content-type" -> "Content-Type"; a key with characters outside an HTTP token stays as it is.
std::string canonicalKey(std::string_view key) {
  const bool token = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  if (!token) return std::string(key);
  std::string out(key);
  bool upper = true;
  // The flag is true at the start and again after each '-', so the first letter of every part is
  // raised and the others are lowered: "x-AMZ-meta" becomes "X-Amz-Meta".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Keeps letters, digits, '-', '.', '_' and '~' and writes any other byte as '%' with two
// upper-case hex digits, so "a b" becomes "a%20b". Text in UTF-8 is encoded byte by byte.
std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // Without the unsigned copy a byte such as 0xE6 could be negative and the shift would give a
    // negative index; here it gives 14 and 6, hence "%E6".
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

// Control headers: exactly these three keys, each with its value rule.
bool validControlHeader(const std::string& key, const std::string& value) {
  // Tested for every key up front, because the If-Match rule below looks at nothing but the size.
  if (hasLineBreak(key) || hasLineBreak(value)) return false;
  // Keys are compared by exact case, so "if-match" falls through to the final refusal.
  if (key == "If-Match") return !value.empty() && value.size() <= 1024;
  if (key == "If-None-Match") return value == "*";
  if (key == "Idempotency-Key") {
    return value.size() >= 16 && value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '~' || c == '-';
           });
  }
  return false;
}

// '?' and '#' are missing from the set, which keeps a query or fragment out of the path and lets
// controlOnce append its own "?app_id=". '%' passes here; validControlPath checks the two digits
// after it.
bool pathByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

// A path the file service's routes may take: relative to the origin, under "/v1/", already in clean
// form (no empty, "." or ".." element, no trailing "/"), with no query or fragment and only valid
// escapes, so the path sent is the path checked.
bool validControlPath(std::string_view path) {
  // The bare "/v1/" fails on its trailing slash, so at least one element must follow the prefix.
  if (path.size() < 4 || !path.starts_with("/v1/") || path.ends_with("/")) return false;
  if (!std::all_of(path.begin(), path.end(), pathByte)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // Both digits must lie inside the path before they are read. In "/v1/%4" the '%' is at 4 and
    // the size is 6, so 4 + 2 >= 6 refuses it.
    if (i + 2 >= path.size() || !hex(path[i + 1]) || !hex(path[i + 2])) return false;
  }
  // Starts behind the leading slash and cuts out one element per round. For "/v1/a" the rounds see
  // "v1" (1 to 3) and "a" (4 to 5); then at is 6, past the size 5, and the loop ends.
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

// No answer: a request that could not even be built points at no usable service; anything else is one
// that could not be reached.
Error withoutAnswer(const platform::HttpError& e) {
  return errCode(e.failure == platform::HttpFailure::InvalidRequest ? Code::SourceInvalid
                                                                    : Code::Unavailable);
}

// Maps a status outside 2xx to its error code; the text of the answer plays no part. The caller
// passes empty headers when the answer broke off after its status, so a throttled outcome then has
// no pause to carry.
ControlOutcome byStatus(int status, const platform::Headers& headers, const Client& client) {
  switch (status) {
    case 400:
    case 415:
    case 422:
      return failed(status, errCode(Code::RequestRejected));
    case 401:
      return failed(status, errCode(Code::AuthExpired));
    case 403:
      return failed(status, errCode(Code::AuthDenied));
    case 404:
      return failed(status, errCode(Code::NotFound));
    case 409:
      return failed(status, errCode(Code::Conflict));
    case 412:
      return failed(status, errCode(Code::Precondition));
    case 413:
      return failed(status, errCode(Code::QuotaExceeded));
    case 429:
    case 503: {
      ControlOutcome out = failed(status, errCode(status == 429 ? Code::RateLimited : Code::Unavailable));
      out.throttled = true;
      out.delay = client.retryDelay(platform::findHeader(headers, "Retry-After"));
      return out;
    }
    // Redirects end up here as well, along with 5xx codes other than 503.
    default:
      return failed(status, errCode(Code::Unavailable));
  }
}

}  // namespace

std::chrono::seconds retryDelay(std::optional<std::string_view> value, platform::Time now) {
  const auto hint = value ? api::readRetryAfter(*value, now) : std::nullopt;
  if (!hint) return 0s;
  if (hint->seconds) {
    const std::chrono::seconds s = *hint->seconds;
    // "2147483647" is still passed on; "2147483648" is one above the signed 32-bit range and gives
    // 0, as a zero or negative count does.
    return s > 0s && s.count() <= std::numeric_limits<std::int32_t>::max() ? s : 0s;
  }
  if (*hint->date <= now) return 0s;
  // The cast drops fractions, so a date less than one second ahead also gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(*hint->date - now);
}

// The order of the checks decides which code the caller sees: first the JSON fields, then token
// form and lifetime, then the origin, and last the claims inside the token. An answer with both a
// bad lifetime and a foreign origin is therefore reported as InvalidResponse.
Result<Grant> readGrant(std::string_view body, const auth::Identity& id, std::string_view origin,
                        platform::Time now) {
  const auto invalid = [] { return std::unexpected(errCode(Code::InvalidResponse)); };
  const auto doc = json::parse(body);
  if (!doc) return invalid();
  json::Fields answer(*doc, json::Mode::Lenient);
  platform::Secret token(answer.text("accessToken"));
  // This view points into token, so token has to stay in place until the claims are checked; it is
  // moved out in the final return.
  const std::string_view accessToken = token.view();
  const std::string tokenType = answer.text("tokenType");
  const std::int64_t expiresIn = answer.integer("expiresIn");
  const std::string expiresText = answer.text("expiresAt");
  const std::string baseUrl = answer.text("baseUrl");
  const auto expiresAt = platform::parseRFC3339(expiresText);
  if (!answer.ok() || !expiresAt) return invalid();

  // The end must lie more than 5 s ahead and no further than expiresIn + 2 s. With expiresIn 60,
  // an end 62 s ahead is accepted and one 63 s ahead is refused.
  if (tokenType != "Bearer" || !validToken(accessToken) || expiresIn < 1 || expiresIn > 1800 ||
      *expiresAt <= now + 5s || *expiresAt > now + std::chrono::seconds(expiresIn + 2)) {
    return invalid();
  }
  const std::string base = trimSlashes(origin);
  // Trailing slashes are ignored on both sides, while another scheme, host, port or path is
  // refused. The grant later carries base, which comes from the configured origin and not from the
  // answer's text.
  if (!config::ValidBaseURL(baseUrl) || trimSlashes(baseUrl) != base) {
    return std::unexpected(errCode(Code::SourceInvalid));
  }

  // The token's claims must name this application and user; its header and signature are the
  // service's business.
  const std::size_t dot1 = accessToken.find('.');
  // The token needs exactly two dots and a third segment that is not empty. "a.b.c" has dots at 1
  // and 3 and passes; "a.b." fails because 3 + 1 equals its size. When the first dot is missing,
  // dot2 takes over npos, since npos + 1 would wrap to 0 and search from the start.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : accessToken.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || accessToken.find('.', dot2 + 1) != std::string_view::npos ||
      dot2 + 1 == accessToken.size()) {
    return invalid();
  }
  // The length dot2 - dot1 - 1 leaves both dots out, so just the middle segment is decoded.
  const auto claimsText = platform::decodeBase64Url(accessToken.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claimsText || claimsText->size() > kMaxToken) return invalid();

  const auto claimsDoc = json::parse(*claimsText);
  // From here on a failure is an AccountMismatch: claims that cannot be parsed name the expected
  // user no more than claims with other values do.
  const auto mismatch = [] { return std::unexpected(errCode(Code::AccountMismatch)); };
  if (!claimsDoc) return mismatch();
  json::Fields claims(*claimsDoc, json::Mode::Lenient);
  const std::string appId = claims.text("app_id");
  const std::string ownerType = claims.text("owner_type");
  const std::string sub = claims.text("sub");
  const std::int64_t exp = claims.integer("exp");
  // "exp" counts whole seconds, while expiresAt may have a fraction. Flooring makes an expiry at
  // second 10.7 match an "exp" of 10.
  const auto expSeconds = std::chrono::floor<std::chrono::seconds>(expiresAt->time_since_epoch()).count();
  if (!claims.ok() || appId != id.appId || ownerType != "user" || sub != id.globalUserId ||
      exp != expSeconds) {
    return mismatch();
  }
  return Grant{std::move(token), base, *expiresAt};
}

Result<std::unique_ptr<Client>> Client::New(const config::Public& config, std::string_view origin,
                                            auth::UserSession* user, platform::Lookup lookup,
                                            platform::Clock clock, const platform::HttpClient* loopOf) {
  // Refusing here lets the constructor and the later requests rely on a usable base URL, an app id
  // and a session pointer that is not null.
  if (!config::ValidBaseURL(config.corvaneUrl) || !config::ValidBaseURL(origin) || config.appId.empty() ||
      user == nullptr) {
    return std::unexpected(errCode(Code::NotConfigured));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(
      new Client(config, origin, user, std::move(lookup), std::move(clock), loopOf));
}

// control_ and bytes_ take the address of corvane_, which works because the class declares
// corvane_ ahead of them: members are built in that order and destroyed in reverse. Moving the
// declarations would break this. The caller's loopOf goes to corvane_ alone, and the other two
// join the loop through it.
Client::Client(const config::Public& config, std::string_view origin, auth::UserSession* user,
               platform::Lookup lookup, platform::Clock clock, const platform::HttpClient* loopOf)
    : config_(config),
      expectedBase_(trimSlashes(origin)),
      user_(user),
      // One event loop for all: the part transfers in flight move on while any other request waits.
      corvane_(lookup, {.bare = false, .repeatable = false, .debug = {}, .loopOf = loopOf}),
      control_(lookup, {.bare = false, .repeatable = false, .debug = {}, .loopOf = &corvane_}),
      // Presigned targets get exactly the headers their signature covers, nothing of the program's; a
      // transfer sent twice sends the same bytes to the same target.
      bytes_(lookup, {.bare = true, .repeatable = true, .debug = {}, .loopOf = &corvane_}),
      clock_(std::move(clock)) {}

void Client::Forget() {
  grant_.reset();
}

std::chrono::seconds Client::retryDelay(std::optional<std::string_view> value) const {
  // The qualified name is needed; a bare retryDelay would find this member instead of the free
  // function.
  return qiv::retryDelay(value, clock_.now());
}

Result<Grant> Client::authorized(const platform::Context& ctx) {
  Grant out;
  // The callback can return no more than a Status, so grantFor hands the grant back through out.
  auto done = user_->WithUser(
      ctx, [&](const auth::Identity& id, const std::string& token) { return grantFor(ctx, id, token, out); });
  if (!done) {
    // Applies to the session's own errors as well as those of grantFor, so after any failure the
    // next call has to request a new grant.
    Forget();
    return std::unexpected(done.error());
  }
  return out;
}

Result<auth::Identity> Client::Identity(const platform::Context& ctx) {
  auto grant = authorized(ctx);
  if (!grant) return std::unexpected(grant.error());
  // grantFor sets bound_ before it can succeed, so the optional holds a value here.
  return *bound_;
}

Status Client::grantFor(const platform::Context& ctx, const auth::Identity& id, const std::string& userToken,
                        Grant& out) {
  const platform::Time now = clock_.now();
  const auto mismatch = [this] {
    grant_.reset();
    return std::unexpected(errCode(Code::AccountMismatch));
  };
  // The identity is judged before the cache is looked at, so a grant with time left is not handed
  // out under another account. An identity that ends exactly now counts as expired.
  if (id.appId != config_.appId || id.identityId.empty() || id.globalUserId.empty() || id.expiresAt <= now) {
    return mismatch();
  }
  if (!validToken(userToken)) return mismatch();
  if (bound_) {
    // Compares the three ids and leaves out expiresAt, so a renewed login of the same user still
    // matches.
    if (bound_->appId != id.appId || bound_->identityId != id.identityId ||
        bound_->globalUserId != id.globalUserId) {
      return mismatch();
    }
  } else {
    // Binding happens ahead of the token request and is not undone if that request fails; from
    // then on this client refuses any other identity.
    bound_ = id;
  }
  // Strictly more than the margin must remain: with 31 s left the grant is reused, with exactly 30
  // s a new one is requested.
  if (grant_ && grant_->expiresAt > now + kGrantMargin) {
    out = *grant_;
    return {};
  }
  auto fresh = requestGrant(ctx, id, userToken);
  if (!fresh) return std::unexpected(fresh.error());
  // Copied into the cache, because the value itself is moved to the caller on the next line.
  grant_ = *fresh;
  out = std::move(*fresh);
  return {};
}

Result<Grant> Client::requestGrant(const platform::Context& ctx, const auth::Identity& id,
                                   const std::string& userToken) {
  const auto url = config::JoinURL(config_.corvaneUrl, kTokenPath);
  if (!url) return std::unexpected(errCode(Code::SourceInvalid));
  platform::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Authorization", platform::bearer(userToken)},
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-store"}};
  req.maxBody = kMaxTokenAnswer;
  req.timeouts.total = kRequestLimit;
  auto sent = corvane_.send(ctx, req);
  // The request holds the user's token, so it is wiped before the first of the returns below.
  platform::wipeCredentials(req);
  // An answer that broke off after its status line is an error that still carries the status; 0
  // means that none arrived. The status checks below therefore work for both cases.
  const int status = sent ? sent->status : sent.error().status;
  if (status == 0) return std::unexpected(withoutAnswer(sent.error()));
  if (status == 401) return std::unexpected(errCode(Code::AuthExpired));
  if (status == 403) return std::unexpected(errCode(Code::AuthDenied));
  if (status != 200 && status != 201) return std::unexpected(errCode(Code::Unavailable));
  // An answer cut off after its status is a network failure, worth repeating; only an oversized one
  // says something of the answer itself.
  if (!sent) {
    return std::unexpected(errCode(
        sent.error().failure == platform::HttpFailure::TooLarge ? Code::InvalidResponse : Code::Unavailable));
  }

  // The clock is read again, so the lifetime is judged at the time the answer arrived and not when
  // grantFor began.
  auto grant = readGrant(sent->body, id, expectedBase_, clock_.now());
  // Has to follow readGrant, which parses the token out of this same body.
  platform::wipe(sent->body);
  return grant;
}

ControlOutcome Client::ControlWithHeaders(const platform::Context& ctx, std::string_view method,
                                          std::string_view path, const HeaderMap& headers,
                                          const json::Value* body, const Decoder& decode) {
  for (const auto& [key, value] : headers) {
    // One bad header refuses the whole call before a grant is requested. controlOnce adds the
    // headers without checking them again.
    if (!validControlHeader(key, value)) return failed(0, errCode(Code::InvalidResponse));
  }
  ControlOutcome first = controlOnce(ctx, method, path, headers, body, decode);
  // controlOnce has dropped the grant on the 401, so the second run fetches a fresh one and
  // repeats the request with the same headers and body. A second 401 goes back to the caller. A
  // 401 from the token request arrives here with status 0 and is not retried.
  if (first.status != 401) return first;
  return controlOnce(ctx, method, path, headers, body, decode);
}

ControlOutcome Client::controlOnce(const platform::Context& ctx, std::string_view method,
                                   std::string_view path, const HeaderMap& headers, const json::Value* body,
                                   const Decoder& decode) {
  if (method != "GET" && method != "POST" && method != "DELETE")
    return failed(0, errCode(Code::InvalidResponse));
  // Checked before the grant, so a bad path costs no request at all.
  if (!validControlPath(path)) return failed(0, errCode(Code::SourceInvalid));
  auto grant = authorized(ctx);
  if (!grant) return failed(0, grant.error());

  platform::Request req;
  req.method = std::string(method);
  // The validated path holds no '?', so this one starts the query; encoding keeps a '&' or '#' in
  // the app id from changing it.
  req.url = trimSlashes(grant->baseURL) + std::string(path) + "?app_id=" + percentEncode(config_.appId);
  req.headers = {{"Authorization", platform::bearer(grant->accessToken.view())},
                 {"Accept", "application/json"},
                 {"Cache-Control", "no-store"}};
  for (const auto& [key, value] : headers) req.headers.emplace_back(key, value);
  if (body != nullptr) {
    req.body = json::write(*body);
    if (req.body.size() > kMaxControlBody) return failed(0, errCode(Code::InvalidResponse));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeouts.total = kRequestLimit;
  req.maxBody = kMaxControlBody;
  req.discardBody = !decode;
  // Authorizing a part only hands out a target for its bytes; asked twice, the service hands out
  // another and nothing the user has changes, so it may go out on a kept connection.
  req.repeatable = method == "POST" && path.ends_with("/authorize");
  const auto sent = control_.send(ctx, req);
  platform::wipeCredentials(req);
  const int status = sent ? sent->status : sent.error().status;
  if (status == 0) return failed(0, withoutAnswer(sent.error()));
  if (status < 200 || status > 299) {
    if (status == 401) Forget();
    return byStatus(status, sent ? sent->headers : platform::Headers{}, *this);
  }
  // Decided before sent is examined: a caller without a decoder gets success from the 2xx status
  // alone, even if the body failed afterwards.
  if (!decode) return ControlOutcome{status, std::nullopt, 0s, false};
  // The body was cut off or too long. The real status goes back with the error, so the caller can
  // tell this from a request that got no answer.
  if (!sent) return failed(status, errCode(Code::InvalidResponse));
  const auto doc = json::parse(sent->body);
  if (!doc || !decode(*doc)) return failed(status, errCode(Code::InvalidResponse));
  return ControlOutcome{status, std::nullopt, 0s, false};
}

Result<platform::Request> Client::transferRequest(const platform::Context& ctx, std::string_view url,
                                                  std::string_view method, const HeaderMap& headers,
                                                  std::optional<TransferBody> body,
                                                  const TransferOptions& options) {
  // A presigned https URL: authority present, no user part, no fragment. The query carries the
  // target's own authorization and is allowed.
  const std::string scheme = platform::lowerAscii(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  const std::string_view rest = url.size() >= 8 ? url.substr(8) : std::string_view();
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (scheme != "https://" || authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.starts_with(":") || url.find('#') != std::string_view::npos ||
      std::any_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
    return std::unexpected(errCode(Code::SourceInvalid));
  }
  if (method != "GET" && method != "HEAD" && method != "PUT")
    return std::unexpected(errCode(Code::InvalidResponse));

  platform::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  // Entries must be in lower case, because they are compared with the lower-cased key.
  static constexpr std::array<std::string_view, 10> kRefused = {
      "authorization", "proxy-authorization", "cookie",     "origin",           "referer", "host",
      "x-app-id",      "x-kelto-protocol",    "connection", "transfer-encoding"};
  std::vector<std::string> seen;
  std::optional<std::uint64_t> length;
  const auto refused = [] { return std::unexpected(errCode(Code::TransferHeadersInvalid)); };
  for (const auto& [key, value] : headers) {
    const std::string k = platform::lowerAscii(key);
    // The map can hold "Content-Type" and "content-type" as two keys; once lower-cased they are
    // the same header, and the whole set is refused.
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return refused();
    if (std::find(kRefused.begin(), kRefused.end(), k) != kRefused.end()) return refused();
    if (value.starts_with("Bearer ") || value.starts_with("Basic ")) return refused();
    if (hasLineBreak(key) || hasLineBreak(value)) return refused();
    seen.push_back(k);
    if (k == "content-length") {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits and fit into 64 bits; from_chars reports an overflow
      // through ec. A length above 0 needs a body, while "0" is accepted without one.
      if (!isDigits(value) || ec != std::errc() || end != value.data() + value.size() || (n > 0 && !body)) {
        return refused();
      }
      // The length is not forwarded as a header; it becomes sourceSize below and there takes
      // precedence over the body's own size.
      length = n;
      continue;
    }
    req.headers.emplace_back(canonicalKey(key), value);
  }
  if (body) {
    // The read function is copied into the lambda because body ends with this call. ctx is held by
    // reference, so it must outlive the transfer, including one begun by StartTransfer.
    const platform::BodySource source = body->source;
    // Each read first asks whether the run has ended, so an interrupt stops the file's reading at once.
    req.source = [&ctx, source](char* buf, std::size_t size) -> std::optional<std::size_t> {
      if (ctx.cancelled()) return std::nullopt;
      return source(buf, size);
    };
    req.sourceSize = length.value_or(body->size);
  }
  // The caller bounds the whole transfer (a part, a download); the layer ends one that stalls.
  req.timeouts.total = options.limit;
  req.timeouts.responseHeaders = std::chrono::milliseconds::zero();
  req.timeouts.stall = platform::kTransferStall;
  req.sink = options.sink;
  req.maxBody = options.maxBody;
  // Without a sink the answer's body is not wanted (a piece's outcome is its status and "ETag"): what
  // fits is read and dropped, so the connection can carry the next piece; a longer one is left unread.
  req.discardBody = !options.sink;
  return req;
}

Result<platform::Response> Client::transferOutcome(
    std::expected<platform::Response, platform::HttpError> sent) {
  const int status = sent ? sent->status : sent.error().status;
  if (status == 0) return std::unexpected(withoutAnswer(sent.error()));
  // Tested before the error check, so a 401 or 403 whose body broke off still tells the caller
  // that the target is used up. Unlike in controlOnce, a 2xx with a failed body is an error in
  // every case.
  if (status == 401 || status == 403) return std::unexpected(errCode(Code::TargetExpired));
  if (!sent || status < 200 || status > 299) return std::unexpected(errCode(Code::Unavailable));
  return std::move(*sent);
}

Result<platform::Response> Client::Transfer(const platform::Context& ctx, std::string_view url,
                                            std::string_view method, const HeaderMap& headers,
                                            std::optional<TransferBody> body,
                                            const TransferOptions& options) {
  auto req = transferRequest(ctx, url, method, headers, std::move(body), options);
  if (!req) return std::unexpected(req.error());
  // send returns before req goes out of scope, so nothing has to be kept in inFlight_ here.
  return transferOutcome(bytes_.send(ctx, *req));
}

Result<int> Client::StartTransfer(const platform::Context& ctx, std::string_view url,
                                  const HeaderMap& headers, TransferBody body,
                                  const TransferOptions& options) {
  auto req = transferRequest(ctx, url, "PUT", headers, std::move(body), options);
  if (!req) return std::unexpected(req.error());
  // The request moves to the heap before the start, so its address stays the same while the
  // transfer runs beyond this call.
  auto held = std::make_unique<platform::Request>(std::move(*req));
  auto started = bytes_.start(ctx, *held);
  // Wrapping the error sends it through the same mapping as a finished transfer. transferOutcome
  // turns every error it is given into an error, so taking error() is valid.
  if (!started) return std::unexpected(transferOutcome(std::unexpected(started.error())).error());
  inFlight_.emplace(*started, std::move(held));
  return *started;
}

std::optional<std::pair<int, Result<platform::Response>>> Client::NextTransfer(const platform::Context& ctx) {
  auto done = bytes_.next(ctx);
  if (!done) return std::nullopt;
  // The id is the one StartTransfer returned. The request is released once its transfer has been
  // reported as done.
  inFlight_.erase(done->first);
  return std::pair{done->first, transferOutcome(std::move(done->second))};
}

void Client::AbandonTransfers() {
  // The transfers end first and their requests are freed afterwards, since a running transfer
  // still uses its request.
  bytes_.abandon();
  inFlight_.clear();
}

}  // namespace kelto::qiv
