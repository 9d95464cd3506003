/*
 * Answers the HTTP requests of a file service: the handlers check headers, query, path and body,
 * turn them into typed values and pass those to Uploads through state.withUploads, whose result
 * becomes the answer. Control handlers start with check, which settles the grant, the body rule
 * and the idempotency key before anything specific to the step is read. The byte handlers first
 * open a ticket with beginPut or beginGet, and refusals made after that are also logged under the
 * ticket's transfer. Bytes move outside withUploads: receive writes them to the ticket's temp file
 * and then reports to endPut, while deliver returns a stream that is read by offset. addQiv ties
 * the handlers to their paths.
 */
#include "qiv_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "contracts/hash.h"
#include "files.h"
#include "json/binding.h"
#include "json/checks.h"
#include "json/document.h"
#include "json/text.h"
#include "qiv_records.h"
#include "request_checks.h"

namespace kelto::sandbox {
namespace {

// Bytes received are written to disk in pieces of this size.
constexpr std::size_t kWritePiece = 1u << 20;

// The 400 for a request whose form is wrong; refusals with another status or code call errorAnswer
// directly.
Answer rejected(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

// Compares plain ranges instead of calling isdigit, so the result does not depend on the locale
// and a negative char is simply out of range.
bool digit(char c) {
  return c >= '0' && c <= '9';
}

// "^[A-Za-z0-9._~-]{16,128}$": the file service's idempotency keys.
bool validKey(std::string_view key) {
  // The view made from the literal holds just its four characters, so a NUL byte in the key is not
  // found there and is refused.
  return key.size() >= 16 && key.size() <= 128 && std::ranges::all_of(key, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) ||
                  std::string_view("._~-").find(c) != std::string_view::npos;
         });
}

// "^[a-z][a-z0-9_-]{0,62}$"
bool validNamespace(std::string_view ns) {
  // The emptiness test has to come before ns[0] is read. The limit of 63 is the first letter plus
  // the pattern's 62 further characters.
  return !ns.empty() && ns.size() <= 63 && ns[0] >= 'a' && ns[0] <= 'z' &&
         std::ranges::all_of(
             ns, [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_' || c == '-'; });
}

// Decodes one sequence at a time: the lead byte gives the number n of continuation bytes and the
// top bits of cp, and each continuation adds six more. C3 A9 gives n = 1 and cp = 3, then (3 << 6)
// | 0x29 = 0xE9. An empty string passes, so callers test for that themselves.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII in the
    // comparison below.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07u;
    } else {
      // Reached by a continuation byte standing where a lead belongs, by C0 and C1, and by F5 to
      // FF.
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // The text ends in the middle of a sequence.
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const std::uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    // ED A0 80 decodes to 0xD800, a surrogate; E0 80 AF decodes to 0x2F, below the 0x800 that
    // three bytes must reach; F4 90 80 80 decodes to 0x110000, one past the last code point.
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

// A decimal part number without leading zeros.
std::optional<std::int64_t> partNumber(std::string_view text) {
  std::int64_t n = 0;
  // from_chars skips no spaces and takes no plus sign, and it reports overflow through ec.
  // Comparing end with the end of the text refuses a tail: "12x" stops at the x. Testing the first
  // character for '0' refuses "0" itself as well as "07".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || text[0] == '0' || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return n;
}

// Every header of the request as the transfer log keeps it: credentials are named, never their values.
LoggedHeaders loggedHeaders(const httplib::Request& req) {
  LoggedHeaders out;
  // A header sent twice is two entries here and stays two in the log.
  for (const auto& [name, value] : req.headers) {
    const bool secret = json::equalFold(name, "Authorization") ||
                        json::equalFold(name, "Proxy-Authorization") || json::equalFold(name, "Cookie");
    // The library adds the addresses of both ends; they are not what the client sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    out.emplace_back(name, secret ? "[not kept]" : value);
  }
  return out;
}

// The control request's grant, after the headers and query every control request carries.
std::expected<Grant, Answer> controlGrant(const httplib::Request& req, State& state) {
  // The order decides which refusal a client sees when several apply: the headers give 400 before
  // the token is looked at, and the token gives 401 before the query is.
  if (!headerIs(req, "Accept", "application/json"))
    return std::unexpected(rejected("Accept must be application/json"));
  if (!headerIs(req, "Cache-Control", "no-store"))
    return std::unexpected(rejected("Cache-Control must be no-store"));
  if (req.has_header("X-Kelto-Protocol")) {
    return std::unexpected(rejected("X-Kelto-Protocol belongs to the media API, not to the file service"));
  }
  auto token = bearer(req);
  const Time now = state.now();
  // A missing token and one that grantOf does not know at this time end in the same 401.
  auto grant =
      token ? state.withUploads([&](const Uploads& u) { return u.grantOf(*token, now); }) : std::nullopt;
  if (!grant)
    return std::unexpected(errorAnswer(401, "UNAUTHORIZED", "a live file-service token is required"));
  // The loop refuses foreign names, and the count after it refuses both a missing app_id (0) and a
  // repeated one (2 or more). get_param_value alone would not reveal a repeat.
  for (const auto& [name, value] : req.params) {
    if (name != "app_id") return std::unexpected(rejected("the query takes app_id only"));
  }
  if (req.get_param_value_count("app_id") != 1) return std::unexpected(rejected("app_id must be given once"));
  if (req.get_param_value("app_id") != grant->app) {
    return std::unexpected(errorAnswer(403, "FORBIDDEN", "the token is not for this application"));
  }
  return *grant;
}

// Transfer-Encoding is judged by its presence, so a chunked body is refused even when it would
// decode to zero bytes.
std::optional<Answer> checkNoBody(const httplib::Request& req) {
  if (!req.body.empty() || req.has_header("Transfer-Encoding")) return rejected("this request takes no body");
  return std::nullopt;
}

// Looks at the declared type only; the handlers parse the body themselves and refuse what is not
// JSON.
std::optional<Answer> checkJsonBody(const httplib::Request& req) {
  if (!headerIs(req, "Content-Type", "application/json"))
    return rejected("Content-Type must be application/json");
  return std::nullopt;
}

// The step's idempotency key: exactly one, of the file service's form.
std::optional<std::string> stepKey(const httplib::Request& req) {
  // The count comes first because get_header_value returns one value and would hide a second key.
  if (req.get_header_value_count("Idempotency-Key") != 1) return std::nullopt;
  std::string key = req.get_header_value("Idempotency-Key");
  if (!validKey(key)) return std::nullopt;
  return key;
}

// The body's members by name: one JSON object naming each member at most once and no other.
std::optional<json::MembersByName> members(const json::Value& doc, std::string_view body,
                                           std::initializer_list<std::string_view> allowed) {
  // body must be the very text doc was parsed from, since uniqueObject works on the text and the
  // rest on the parsed value. Absent members are not an error here: callers that need them all
  // compare the map's size, which is enough because the names are unique and all allowed. The map
  // holds pointers to values, so callers keep doc alive while they use it.
  if (!json::uniqueObject(body) || !doc.isObject()) return std::nullopt;
  auto byName = json::membersByName(doc);
  if (!byName) return std::nullopt;
  for (const auto& [name, value] : *byName) {
    if (std::ranges::find(allowed, name) == allowed.end()) return std::nullopt;
  }
  return byName;
}

// Null when the member is absent. A caller may skip the null test only after checking that the map
// has its full size.
const json::Value* member(const json::MembersByName& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// An absent member and one of another type both give nullopt, so the caller has one refusal for
// both.
std::optional<std::string> stringMember(const json::MembersByName& m, std::string_view name) {
  const json::Value* v = member(m, name);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->text();
}

// Serves for part numbers as well as sizes: both start at 1, so zero and negative numbers are
// treated like an absent member.
std::optional<std::int64_t> sizeMember(const json::MembersByName& m, std::string_view name) {
  const json::Value* v = member(m, name);
  auto n = v != nullptr && v->isNumber() ? json::readInt64(v) : std::nullopt;
  if (!n || *n < 1) return std::nullopt;
  return n;
}

std::optional<std::string> checksumMember(const json::MembersByName& m) {
  auto text = stringMember(m, "checksum_sha256");
  if (!text || !validChecksum(*text)) return std::nullopt;
  return text;
}

// Asks for a slash and printable ASCII without parsing type and subtype. The range from space to
// tilde keeps out CR, LF, other control characters and bytes above ASCII.
bool validContentType(std::string_view type) {
  return !type.empty() && type.size() <= 255 && type.find('/') != std::string_view::npos &&
         std::ranges::all_of(type, [](char c) { return c >= ' ' && c <= '~'; });
}

// The limit counts bytes, not characters: 85 characters of three bytes each reach the 255. "." and
// ".." are refused because they name directories.
bool validFilename(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && validUtf8(name) &&
         std::ranges::none_of(name, [](char c) { return c == '\r' || c == '\n' || c == '/' || c == '\0'; });
}

// Reads all six members first and then reports the first bad one in a fixed order, so a body with
// several faults gets one message.
std::expected<UploadRequest, Answer> uploadRequest(std::string_view ns, const httplib::Request& req) {
  auto doc = json::parse(req.body);
  auto m = doc ? members(*doc, req.body,
                         {"checksum_sha256", "content_type", "expected_size", "filename", "key", "multipart"})
               : std::nullopt;
  if (!m || m->size() != 6)
    return std::unexpected(rejected("the body must name exactly the upload's six members"));
  UploadRequest r;
  r.ns = ns;
  auto checksum = checksumMember(*m);
  auto type = stringMember(*m, "content_type");
  auto size = sizeMember(*m, "expected_size");
  auto filename = stringMember(*m, "filename");
  auto key = stringMember(*m, "key");
  const json::Value* multipart = member(*m, "multipart");
  if (!checksum) return std::unexpected(rejected("checksum_sha256 must be a SHA-256 in URL-safe Base64"));
  if (!type || !validContentType(*type))
    return std::unexpected(rejected("content_type must be a media type"));
  if (!size) return std::unexpected(rejected("expected_size must be a positive integer"));
  if (!filename || !validFilename(*filename)) return std::unexpected(rejected("filename is not a file name"));
  if (!key || !validObjectKey(*key)) return std::unexpected(rejected("key is not a valid object key"));
  // No null test is needed: with six distinct members, all from the list of six names, multipart
  // must be among them.
  if (!multipart->isBool()) return std::unexpected(rejected("multipart must be true or false"));
  r.checksum = std::move(*checksum);
  r.contentType = std::move(*type);
  r.expectedSize = *size;
  r.filename = std::move(*filename);
  r.key = std::move(*key);
  r.multipart = multipart->asBool();
  return r;
}

std::optional<PartRef> partOf(const json::Value& v, std::string_view text, bool numbered) {
  // Both lists are named because a braced list cannot be an operand of ?:, and because a list's
  // backing array lives as long as the named list.
  std::initializer_list<std::string_view> numberedMembers = {"part_number", "size", "checksum_sha256",
                                                             "etag"};
  std::initializer_list<std::string_view> plainMembers = {"size", "checksum_sha256", "etag"};
  auto m = members(v, text, numbered ? numberedMembers : plainMembers);
  if (!m || m->size() != (numbered ? 4u : 3u)) return std::nullopt;
  PartRef p;
  auto size = sizeMember(*m, "size");
  auto checksum = checksumMember(*m);
  auto etag = stringMember(*m, "etag");
  if (!size || !checksum || !etag || etag->empty() || etag->size() > 1024) return std::nullopt;
  if (numbered) {
    auto number = sizeMember(*m, "part_number");
    if (!number) return std::nullopt;
    p.number = *number;
  }
  p.size = *size;
  p.checksum = std::move(*checksum);
  p.etag = std::move(*etag);
  return p;
}

// The complete request's body: nullopt parts for "{}", or the listed parts.
std::expected<std::optional<std::vector<PartRef>>, Answer> completeParts(const httplib::Request& req) {
  auto doc = json::parse(req.body);
  // The member count is not compared here, so {} passes and shows up below as a null list.
  auto m = doc ? members(*doc, req.body, {"parts"}) : std::nullopt;
  if (!m) return std::unexpected(rejected(R"(the body must be {} or {"parts":[…]})"));
  const json::Value* list = member(*m, "parts");
  // A success that holds an empty optional, distinct from an error: the body was {}. Whether the
  // upload may be completed without a list is left to Uploads.
  if (list == nullptr) return std::optional<std::vector<PartRef>>();
  if (!list->isArray() || list->items().empty() ||
      static_cast<std::int64_t>(list->items().size()) > kMaxParts) {
    return std::unexpected(rejected("parts must list the upload's parts"));
  }
  std::vector<PartRef> parts;
  for (const json::Value& item : list->items()) {
    // rawText cuts this item's own text out of the body, so names are checked for repeats within
    // one part and not across the whole list.
    auto p = partOf(item, json::rawText(req.body, item), true);
    if (!p) return std::unexpected(rejected("each part names part_number, size, checksum_sha256 and etag"));
    parts.push_back(std::move(*p));
  }
  return std::optional<std::vector<PartRef>>(std::move(parts));
}

// Control routes share their checks: the grant first, then the body rule, then the key.
enum class Body { None, Json };

// What a control handler holds once check has let the request through.
struct Checked {
  Grant grant;
  std::string key;  // empty when the step takes none
};

// With keyed false the key stays empty, and an Idempotency-Key that was sent anyway is not looked
// at.
std::expected<Checked, Answer> check(const httplib::Request& req, State& state, Body body, bool keyed) {
  auto grant = controlGrant(req, state);
  if (!grant) return std::unexpected(grant.error());
  auto refused = body == Body::None ? checkNoBody(req) : checkJsonBody(req);
  if (refused) return std::unexpected(*refused);
  Checked c{*grant, {}};
  if (keyed) {
    // A missing key, a repeated one and a malformed one get the same refusal.
    auto key = stepKey(req);
    if (!key)
      return std::unexpected(
          rejected("one Idempotency-Key of 16 to 128 characters A-Z a-z 0-9 . _ ~ - is required"));
    c.key = std::move(*key);
  }
  return c;
}

Answer create(const httplib::Request& req, const Captures& captures, State& state) {
  auto c = check(req, state, Body::Json, true);
  if (!c) return c.error();
  // In HTTP, If-None-Match: * asks that the write happen only if nothing is there yet. Other
  // values and a repeated header are refused before the body is read.
  if (req.get_header_value_count("If-None-Match") != 1 || req.get_header_value("If-None-Match") != "*") {
    return rejected("If-None-Match must be *");
  }
  if (!validNamespace(captures[0])) return rejected("not a namespace");
  auto request = uploadRequest(captures[0], req);
  if (!request) return request.error();
  // The namespace is in the path and not in the body, so it is put in front of the body's hash:
  // the same body sent to two namespaces gives two fingerprints. A valid namespace contains no
  // newline, so the two halves cannot run into each other.
  const std::string fingerprint = captures[0] + "\n" + contracts::RequestHash(req.body);
  // Origin and time are read before withUploads is entered, so the callback works on Uploads
  // alone.
  const std::string origin = state.qivOrigin();
  const Time now = state.now();
  return state.withUploads(
      [&](Uploads& u) { return u.create(c->grant, c->key, *request, fingerprint, origin, now); });
}

// Serves both part steps. Captures hold the upload's id and then the part number. Only confirm
// takes an idempotency key; authorize is called without one.
Answer partStep(const httplib::Request& req, const Captures& captures, State& state, bool confirm) {
  auto c = check(req, state, Body::Json, confirm);
  if (!c) return c.error();
  auto number = partNumber(captures[1]);
  if (!number) return rejected("not a part number");
  auto doc = json::parse(req.body);
  if (!doc) return rejected("the body must be JSON");
  if (!confirm) {
    auto m = members(*doc, req.body, {"checksum_sha256", "size"});
    // Each step runs only if the one before it succeeded, so the single test of size below also
    // covers a wrong member count and a bad checksum, and *checksum can be read after it.
    auto checksum = m && m->size() == 2 ? checksumMember(*m) : std::nullopt;
    auto size = checksum ? sizeMember(*m, "size") : std::nullopt;
    if (!size) return rejected("the body must be {checksum_sha256, size}");
    const std::string origin = state.qivOrigin();
    const Time now = state.now();
    return state.withUploads([&](Uploads& u) {
      return u.authorize(c->grant, captures[0], *number, *size, *checksum, origin, now);
    });
  }
  auto part = partOf(*doc, req.body, false);
  if (!part) return rejected("the body must be {checksum_sha256, etag, size}");
  // partOf ran without a number, so the one from the path is filled in before the part is handed
  // on.
  part->number = *number;
  const std::string fingerprint = contracts::RequestHash(req.body);
  return state.withUploads(
      [&](Uploads& u) { return u.confirm(c->grant, captures[0], c->key, *part, fingerprint); });
}

Answer complete(const Call& call, State& state) {
  auto c = check(call.req, state, Body::Json, true);
  if (!c) return c.error();
  auto parts = completeParts(call.req);
  if (!parts) return parts.error();
  const std::string fingerprint = contracts::RequestHash(call.req.body);
  // The operation is a copy of what the fault asks for, or an empty string when no fault applies
  // to this call.
  const std::string operation = call.fault != nullptr ? call.fault->operation : std::string();
  // The release count goes in here and again with each poll, so Uploads is given the count at both
  // moments.
  const std::uint64_t releases = state.releases();
  const Time now = state.now();
  return state.withUploads([&](Uploads& u) {
    return u.complete(c->grant, call.captures[0], c->key, *parts, fingerprint, operation, releases, now);
  });
}

// The request's target signature: the one query parameter of a presigned target.
std::optional<std::string> signature(const httplib::Request& req) {
  // A second parameter of any name, or a second signature, gives nullopt, which the byte handlers
  // pass on as an empty signature.
  if (req.params.size() != 1 || req.get_param_value_count("signature") != 1) return std::nullopt;
  return req.get_param_value("signature");
}

// No credential, cookie or hop-by-hop header travels with bytes.
std::optional<Answer> checkTransferHeaders(const httplib::Request& req) {
  for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
    if (req.has_header(name)) {
      return errorAnswer(400, "CREDENTIALS_NOT_ACCEPTED",
                         "a presigned target takes no credentials or cookies");
    }
  }
  return std::nullopt;
}

Answer receive(const Call& call, State& state) {
  const httplib::Request& req = call.req;
  auto sig = signature(req);
  const Time now = state.now();
  // The ticket is asked for before any other check, so beginPut has the request's headers even
  // when the request is refused further down. Its own error is returned without refuse, as there
  // is no ticket to log under.
  auto ticket = state.withUploads(
      [&](Uploads& u) { return u.beginPut(call.captures[0], sig.value_or(""), loggedHeaders(req), now); });
  if (!ticket) return ticket.error();
  // Returns before endPut must go through here, or the logged transfer would be left without its
  // status.
  auto refuse = [&](Answer a) {
    state.withUploads([&](Uploads& u) { u.logStatus(ticket->transfer, a.status); });
    return a;
  };
  if (auto refused = checkTransferHeaders(req)) return refuse(*refused);
  if (req.has_header("Transfer-Encoding") || !call.readBody) {
    return refuse(errorAnswer(411, "LENGTH_REQUIRED", "the bytes must come with their Content-Length"));
  }
  const std::string length = req.get_header_value("Content-Length");
  // The length is compared as text, so a form such as "007" is not taken for 7.
  if (req.get_header_value_count("Content-Length") != 1 || length != std::to_string(ticket->size)) {
    return refuse(rejected("Content-Length must be the size the target was made for"));
  }
  if (!headerIs(req, "Content-Type", ticket->contentType)) {
    return refuse(rejected("Content-Type must be the one the target names"));
  }

  // O_EXCL makes the open fail if the temp name already exists, so two transfers cannot write into
  // one file. Mode 0600 leaves it to the owner alone.
  Fd fd(::open(ticket->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return refuse(errorAnswer(500, "INTERNAL", "the sandbox cannot write its files", true));
  Sha256 digest;
  std::vector<char> pending;
  pending.reserve(kWritePiece);
  bool writeFailed = false;
  // write may take fewer bytes than offered, hence the loop, and a call interrupted by a signal is
  // tried again. After a real error writeFailed stays set: the loop is skipped from then on,
  // pending is dropped and flush keeps returning false.
  auto flush = [&] {
    for (std::size_t done = 0; !writeFailed && done < pending.size();) {
      const ssize_t n = ::write(fd.get(), pending.data() + done, pending.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        writeFailed = true;
      }
    }
    pending.clear();
    return !writeFailed;
  };
  PutResult result;
  // Integer division: a body of 5 bytes has its half at 2. A body of 1 byte has its half at 0 but
  // is complete with its first byte, so it is not held.
  const auto half = static_cast<std::uint64_t>(ticket->size) / 2;
  bool held = false;
  const bool read = call.readBody([&](const char* data, std::size_t size) {
    // Hashing on arrival spares a second pass over the file. The fold, when the ticket has one,
    // takes the same bytes in the same order.
    digest.update(data, size);
    if (ticket->fold) ticket->fold->update(data, size);
    pending.insert(pending.end(), data, data + size);
    result.bytes += size;
    if (pending.size() >= kWritePiece && !flush()) return false;
    // A stalled PUT waits with half of its bytes on disk, as a transfer cut there would leave them.
    if (!held && result.bytes >= half && result.bytes < static_cast<std::uint64_t>(ticket->size)) {
      held = true;
      if (!flush() || !call.hold()) return false;
    }
    return true;
  });
  // The rest in pending is written before closing. close is checked because a write error may
  // surface only there, and release gives up ownership first so the descriptor is not closed
  // twice. If flush fails, close is skipped and fd still owns the descriptor.
  const bool written = flush() && ::close(fd.release()) == 0;
  result.whole = read && written && result.bytes == static_cast<std::uint64_t>(ticket->size);
  result.digest = digest.digest();
  // Called for broken transfers too, with whole false, so Uploads settles the ticket in either
  // case.
  return state.withUploads([&](Uploads& u) { return u.endPut(*ticket, result); });
}

// The bytes of an object version, read by position from its pieces, or from memory.
std::optional<std::shared_ptr<const StreamBody>> objectStream(const ObjectVersion& object) {
  auto body = std::make_shared<StreamBody>();
  body->size = static_cast<std::uint64_t>(object.size);
  if (object.bytes) {
    // Capturing the shared pointer keeps the bytes alive as long as the stream. A read is clipped
    // at the end: with 10 bytes, offset 8 and a want of 4, it returns 2.
    body->read = [bytes = object.bytes](std::uint64_t offset, char* buffer,
                                        std::size_t want) -> std::optional<std::size_t> {
      const std::size_t n = std::min<std::size_t>(want, bytes->size() - static_cast<std::size_t>(offset));
      std::copy_n(bytes->data() + offset, n, buffer);
      return n;
    };
    return body;
  }
  // One file and the range it covers in the object. The reader captures the pieces by copy, so the
  // descriptor is shared and closes with its last holder.
  struct Piece {
    std::shared_ptr<Fd> fd;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
  };
  std::vector<Piece> pieces;
  std::uint64_t start = 0;
  for (const auto& file : object.files) {
    // The files are opened now and not at the first read: an open descriptor still reads its file
    // after the name has been removed.
    auto fd = std::make_shared<Fd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd->valid() || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    pieces.push_back({fd, start, static_cast<std::uint64_t>(st.st_size)});
    start += static_cast<std::uint64_t>(st.st_size);
  }
  // The files together must be as long as the object claims, so a missing or cut piece is found
  // before any byte is sent.
  if (start != body->size) return std::nullopt;
  body->read = [pieces](std::uint64_t offset, char* buffer, std::size_t want) -> std::optional<std::size_t> {
    // Finds the first piece that ends beyond the offset. With two pieces of 3145728 bytes, offset
    // 3145730 lies in the second, at 2 within it. A read stops at its piece's end and may return
    // less than was wanted.
    auto piece = std::ranges::find_if(pieces, [offset](const Piece& p) { return offset < p.start + p.size; });
    if (piece == pieces.end()) return std::nullopt;
    const std::uint64_t within = offset - piece->start;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, piece->size - within));
    ssize_t n = -1;
    do {
      // pread takes its position as an argument, so readers that share a descriptor do not move
      // each other.
      n = ::pread(piece->fd->get(), buffer, want, static_cast<off_t>(within));
    } while (n < 0 && errno == EINTR);
    // Zero counts as a failure: the position lies inside the size measured at opening, so the file
    // must have become shorter.
    if (n <= 0) return std::nullopt;
    return static_cast<std::size_t>(n);
  };
  return body;
}

Answer deliver(const Call& call, State& state) {
  const httplib::Request& req = call.req;
  auto sig = signature(req);
  const Time now = state.now();
  auto ticket = state.withUploads(
      [&](Uploads& u) { return u.beginGet(call.captures[0], sig.value_or(""), loggedHeaders(req), now); });
  if (!ticket) return ticket.error();
  auto refuse = [&](Answer a) {
    state.withUploads([&](Uploads& u) { u.logStatus(ticket->transfer, a.status); });
    return a;
  };
  if (auto refused = checkTransferHeaders(req)) return refuse(*refused);
  if (auto refused = checkNoBody(req)) return refuse(*refused);
  // The object is opened before the answer is built, so unreadable files give a 500 and not a 200
  // that breaks off.
  auto stream = objectStream(ticket->object);
  if (!stream) return refuse(errorAnswer(500, "INTERNAL", "the object's bytes cannot be read", true));
  Answer a;
  a.contentType = ticket->object.contentType;
  a.headers.emplace_back("ETag", ticket->object.etag);
  a.stream = std::move(*stream);
  return a;
}

}  // namespace

bool validObjectKey(std::string_view key) {
  if (key.empty() || key.size() > 768 || !validUtf8(key)) return false;
  // Bytes of multi-byte characters are negative where char is signed; the test c >= 0 keeps them
  // from counting as control characters.
  if (std::ranges::any_of(key, [](char c) { return c == '\\' || (c >= 0 && c < ' ') || c == 0x7f; }))
    return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = key.find('/', start);
    // For the last segment slash is npos, and substr clips the huge length to what remains. "a//b"
    // gives "a" and then an empty segment, and "a/" ends in one, so both are refused.
    const std::string_view segment = key.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Each {} in a path becomes one capture, in order. The handlers keep a reference to state.
void addQiv(Service& qiv, State& state) {
  qiv.route("POST", "/v1/namespaces/{}/uploads",
            [&state](const httplib::Request& req, const Captures& c) { return create(req, c, state); });
  qiv.route("GET", "/v1/uploads/{}", [&state](const httplib::Request& req, const Captures& c) {
    auto checked = check(req, state, Body::None, false);
    if (!checked) return checked.error();
    return state.withUploads([&](const Uploads& u) { return u.status(checked->grant, c[0]); });
  });
  qiv.route("DELETE", "/v1/uploads/{}", [&state](const httplib::Request& req, const Captures& c) {
    auto checked = check(req, state, Body::None, true);
    if (!checked) return checked.error();
    return state.withUploads([&](Uploads& u) { return u.abort(checked->grant, c[0], checked->key); });
  });
  qiv.route(
      "POST", "/v1/uploads/{}/parts/{}/authorize",
      [&state](const httplib::Request& req, const Captures& c) { return partStep(req, c, state, false); });
  qiv.route(
      "POST", "/v1/uploads/{}/parts/{}/confirm",
      [&state](const httplib::Request& req, const Captures& c) { return partStep(req, c, state, true); });
  // Registered with routeCall because complete needs the Call, which carries the fault as well as
  // the request.
  qiv.routeCall("POST", "/v1/uploads/{}/complete",
                [&state](const Call& call) { return complete(call, state); });
  qiv.route("GET", "/v1/operations/{}", [&state](const httplib::Request& req, const Captures& c) {
    auto checked = check(req, state, Body::None, false);
    if (!checked) return checked.error();
    const std::uint64_t releases = state.releases();
    const Time now = state.now();
    // Polling takes Uploads as mutable, unlike the status route above: a poll can carry an
    // operation forward.
    return state.withUploads([&](Uploads& u) { return u.poll(checked->grant, c[0], releases, now); });
  });
  // Both byte routes take a Call; receive uses its readBody and hold to take the body piece by
  // piece.
  qiv.streamRoute("PUT", "/bytes/{}", [&state](const Call& call) { return receive(call, state); });
  qiv.streamRoute("GET", "/bytes/{}", [&state](const Call& call) { return deliver(call, state); });
}

}  // namespace kelto::sandbox
