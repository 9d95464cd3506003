/*
 * Turns the signed-in state into its stored JSON text and back, and supplies the generated values
 * and text checks of a sign-in. Encoding builds one object from small value builders. Decoding
 * goes through json::Fields, where a failed member shows up only when ok() or result() is asked,
 * after the reads. It settles shape and types; the vault then checks lengths and combinations. No
 * state is kept between calls.
 */
#include "auth/state.h"

#include <climits>

#include "contracts/amount.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace kelto::auth {

namespace {

std::optional<Pending> readPending(const json::Value& v) {
  json::Fields f(v, json::Mode::Strict);
  // The braces are evaluated before result() runs, so each member has been read by the time it
  // decides between the record and nullopt.
  return f.result(Pending{
      .clientTransactionId = f.text("clientTransactionId"),
      .claimProof = f.text("claimProof"),
      .transactionId = f.text("transactionId"),
      .deviceCode = f.text("deviceCode"),
      .deliveryId = f.text("deliveryId"),
  });
}

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

json::Value pendingValue(const Pending& p) {
  json::Value v = json::Value::object();
  v.add("clientTransactionId", str(p.clientTransactionId)).add("claimProof", str(p.claimProof.view()));
  // An empty string means "not known yet" and is left out. Reading gives a missing member its
  // empty value again, so the round trip loses nothing.
  if (!p.transactionId.empty()) v.add("transactionId", str(p.transactionId));
  if (!p.deviceCode.empty()) v.add("deviceCode", str(p.deviceCode.view()));
  if (!p.deliveryId.empty()) v.add("deliveryId", str(p.deliveryId));
  return v;
}

json::Value sessionValue(const Session& s) {
  json::Value v = json::Value::object();
  v.add("accessToken", str(s.accessToken.view()))
      .add("refreshToken", str(s.refreshToken.view()))
      .add("expiresAt", str(platform::formatRFC3339(s.expiresAt)))
      .add("refreshExpiresAt", str(platform::formatRFC3339(s.refreshExpiresAt)));
  return v;
}

json::Value accountValue(const Account& a) {
  json::Value v = json::Value::object();
  v.add("appId", str(a.appId)).add("identityId", str(a.identityId)).add("globalUserId", str(a.globalUserId));
  return v;
}

}  // namespace

// Passing nullopt on lets Fields tell a malformed time from a missing one, which arrives as
// Time{}.
std::optional<Time> readTime(const json::Value* v) {
  auto t = contracts::readTimestamp(v);
  if (!t) return std::nullopt;
  return t->time;
}

std::string encodeState(const State& s) {
  json::Value v = json::Value::object();
  v.add("version", json::Value::number(std::to_string(s.version)));
  if (s.pending) v.add("pending", pendingValue(*s.pending));
  if (s.session) v.add("session", sessionValue(*s.session));
  if (s.account) v.add("account", accountValue(*s.account));
  return json::write(v);
}

std::optional<State> decodeState(std::string_view text) {
  // parse accepts exactly one value with nothing but white space around it.
  auto doc = json::parse(text);
  // An array or a bare number is valid JSON too, so parsing alone does not settle this.
  if (!doc || !doc->isObject()) return std::nullopt;
  json::Fields f(*doc, json::Mode::Strict);
  State s;
  // Read in 64 bits so that the range test below comes before the narrowing: 4294967297 cast
  // straight to a 32-bit int would become 1 and pass for the current version.
  const std::int64_t version = f.integer("version");
  s.pending = f.optional("pending", readPending);
  s.session = f.optional("session", [](const json::Value& v) { return readSession(v, json::Mode::Strict); });
  s.account = f.optional("account", [](const json::Value& v) { return readAccount(v, json::Mode::Strict); });
  if (!f.ok() || version < INT_MIN || version > INT_MAX) return std::nullopt;
  s.version = static_cast<int>(version);
  return s;
}

std::optional<Session> readSession(const json::Value& v, json::Mode mode) {
  json::Fields f(v, mode);
  return f.result(Session{
      .accessToken = f.text("accessToken"),
      .refreshToken = f.text("refreshToken"),
      .expiresAt = f.read("expiresAt", readTime),
      .refreshExpiresAt = f.read("refreshExpiresAt", readTime),
  });
}

std::optional<Account> readAccount(const json::Value& v, json::Mode mode) {
  json::Fields f(v, mode);
  return f.result(Account{
      .appId = f.text("appId"),
      .identityId = f.text("identityId"),
      .globalUserId = f.text("globalUserId"),
  });
}

std::optional<std::string> uuid() {
  auto b = platform::randomBytes(16);
  if (!b) return std::nullopt;
  std::string& r = *b;
  // Keeps the low four bits and sets the high four: 0xff becomes 0x4f.
  r[6] = static_cast<char>((static_cast<unsigned char>(r[6]) & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits: 0xff becomes 0xbf, so this byte's first hex digit is 8, 9, a or b.
  r[8] = static_cast<char>((static_cast<unsigned char>(r[8]) & 0x3f) | 0x80);  // variant 1
  // 8-4-4-4-12 hex digits.
  std::string out = platform::hex(r);
  // Works from the back so that an insertion does not shift the offsets still to come. Going
  // upward, the hyphen meant for 12 would land one digit early.
  for (const std::size_t at : {20u, 16u, 12u, 8u}) out.insert(at, 1, '-');
  return out;
}

// The vault accepts a stored claim proof only at 43 characters, so the byte count here cannot
// change alone.
std::optional<std::string> randomProof() {
  auto b = platform::randomBytes(32);
  if (!b) return std::nullopt;
  return platform::base64Url(*b);
}

std::string challenge(std::string_view proof) {
  const auto digest = platform::sha256(proof);
  return platform::base64Url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool identifier(std::string_view s) {
  // Both dot names consist of allowed characters, so the loop would let them through.
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool token(std::string_view s) {
  if (s.empty() || s.size() > 16384) return false;
  for (const char c : s) {
    // Space and DEL lie just outside the range. Bytes from 0x80 fail as well, whether char is
    // signed or not.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool validSession(const std::optional<Session>& s, const std::optional<Account>& a, std::string_view appId,
                  Time at) {
  // Presence is tested first because the rest dereferences both. A session expiring exactly at
  // `at` is already refused.
  return s && a && a->appId == appId && identifier(a->identityId) && identifier(a->globalUserId) &&
         token(s->accessToken.view()) && token(s->refreshToken.view()) && s->expiresAt > at &&
         s->refreshExpiresAt > s->expiresAt;
}

bool sameAccount(const std::optional<Account>& a, const std::optional<Account>& b) {
  // Two absent accounts do not count as the same one.
  return a && b && a->appId == b->appId && a->identityId == b->identityId &&
         a->globalUserId == b->globalUserId;
}

}  // namespace kelto::auth
