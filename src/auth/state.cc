#include "auth/state.h"

#include <array>
#include <climits>
#include <span>

#include "contracts/amount.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace kelto::auth {

namespace {

constexpr std::array<std::string_view, 4> kStateFields = {"version", "pending", "session", "account"};
constexpr std::array<std::string_view, 5> kPendingFields = {"clientTransactionId", "claimProof",
                                                            "transactionId", "deviceCode", "deliveryId"};
constexpr std::array<std::string_view, 4> kSessionFields = {"accessToken", "refreshToken", "expiresAt",
                                                            "refreshExpiresAt"};
constexpr std::array<std::string_view, 3> kAccountFields = {"appId", "identityId", "globalUserId"};

// Reads the bound string members into their targets, in field order.
bool readStrings(const std::vector<const json::Value*>& bound, std::span<std::string* const> targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto s = json::readString(bound[i]);
    if (!s) return false;
    *targets[i] = std::move(*s);
  }
  return true;
}

// A nested record: absent or null is "none" (an empty optional inside), another kind is an error.
template <class T, class Read>
std::optional<std::optional<T>> readPart(const json::Value* v, Read read) {
  if (v == nullptr || v->isNull()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::nullopt;
  return std::optional<T>(std::move(*r));
}

std::optional<Pending> readPending(const json::Value& v) {
  auto f = json::bind(v, kPendingFields, json::Mode::Strict);
  if (!f) return std::nullopt;
  Pending p;
  const std::array<std::string*, 5> targets = {&p.clientTransactionId, &p.claimProof, &p.transactionId,
                                               &p.deviceCode, &p.deliveryId};
  if (!readStrings(*f, targets)) return std::nullopt;
  return p;
}

json::Value str(const std::string& s) {
  return json::Value::string(s);
}

json::Value pendingValue(const Pending& p) {
  json::Value v = json::Value::object();
  v.add("clientTransactionId", str(p.clientTransactionId)).add("claimProof", str(p.claimProof));
  if (!p.transactionId.empty()) v.add("transactionId", str(p.transactionId));
  if (!p.deviceCode.empty()) v.add("deviceCode", str(p.deviceCode));
  if (!p.deliveryId.empty()) v.add("deliveryId", str(p.deliveryId));
  return v;
}

json::Value sessionValue(const Session& s) {
  json::Value v = json::Value::object();
  v.add("accessToken", str(s.accessToken))
      .add("refreshToken", str(s.refreshToken))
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
  if (!doc || !doc->isObject()) return std::nullopt;
  auto f = json::bind(*doc, kStateFields, json::Mode::Strict);
  if (!f) return std::nullopt;
  State s;
  auto version = json::readInt64((*f)[0]);
  if (!version || *version < INT_MIN || *version > INT_MAX) return std::nullopt;
  s.version = static_cast<int>(*version);
  auto pending = readPart<Pending>((*f)[1], readPending);
  auto session =
      readPart<Session>((*f)[2], [](const json::Value& v) { return readSession(v, json::Mode::Strict); });
  auto account =
      readPart<Account>((*f)[3], [](const json::Value& v) { return readAccount(v, json::Mode::Strict); });
  if (!pending || !session || !account) return std::nullopt;
  s.pending = std::move(*pending);
  s.session = std::move(*session);
  s.account = std::move(*account);
  return s;
}

std::optional<Session> readSession(const json::Value& v, json::Mode mode) {
  auto f = json::bind(v, kSessionFields, mode);
  if (!f) return std::nullopt;
  Session s;
  const std::array<std::string*, 2> targets = {&s.accessToken, &s.refreshToken};
  if (!readStrings(*f, targets)) return std::nullopt;
  auto expires = readTime((*f)[2]);
  auto refreshExpires = readTime((*f)[3]);
  if (!expires || !refreshExpires) return std::nullopt;
  s.expiresAt = *expires;
  s.refreshExpiresAt = *refreshExpires;
  return s;
}

std::optional<Account> readAccount(const json::Value& v, json::Mode mode) {
  auto f = json::bind(v, kAccountFields, mode);
  if (!f) return std::nullopt;
  Account a;
  const std::array<std::string*, 3> targets = {&a.appId, &a.identityId, &a.globalUserId};
  if (!readStrings(*f, targets)) return std::nullopt;
  return a;
}

std::optional<std::string> uuid() {
  auto b = platform::randomBytes(16);
  if (!b) return std::nullopt;
  std::string& r = *b;
  r[6] = static_cast<char>((static_cast<unsigned char>(r[6]) & 0x0f) | 0x40);  // version 4
  r[8] = static_cast<char>((static_cast<unsigned char>(r[8]) & 0x3f) | 0x80);  // variant 1
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(r[i]);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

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
    if (c < '!' || c > '~') return false;
  }
  return true;
}

bool validSession(const std::optional<Session>& s, const std::optional<Account>& a, std::string_view appId,
                  Time at) {
  return s && a && a->appId == appId && identifier(a->identityId) && identifier(a->globalUserId) &&
         token(s->accessToken) && token(s->refreshToken) && s->expiresAt > at &&
         s->refreshExpiresAt > s->expiresAt;
}

bool sameAccount(const std::optional<Account>& a, const std::optional<Account>& b) {
  return a && b && a->appId == b->appId && a->identityId == b->identityId &&
         a->globalUserId == b->globalUserId;
}

}  // namespace kelto::auth
