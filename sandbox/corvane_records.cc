/*
 * Keeps device sign-ins and the sessions that come from them. create() opens an authorization,
 * decide() or the auto-approve setting settles it, poll() hands out a session once it is approved,
 * and acknowledge() consumes that delivery. Only then does the session join sessions_, where
 * refresh(), revoke(), me() and userOf() look for tokens. Expiry is no stage of its own: it is
 * worked out from the stage and the clock on each look. Calls on a transaction must show its
 * device code and the proof behind its challenge, while recover() asks for the proof alone.
 */
#include "corvane_records.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "ids.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

using std::chrono::seconds;

std::string base64Url(const unsigned char* data, std::size_t size) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Digits already written are not cleared; they move up and fall off the top of the 32-bit
    // word. At most 12 bits are waiting at a time, and the mask picks six of them.
    bits = (bits << 8) | data[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kDigits[(bits >> held) & 0x3f];
    }
  }
  // Bits left over are filled up with zeros on the right to make a last digit. 32 bytes are 256
  // bits: 42 digits take 252, and the remaining 4 make the 43rd.
  if (held > 0) out += kDigits[(bits << (6 - held)) & 0x3f];
  return out;
}

template <std::size_t N>
std::optional<std::array<unsigned char, N>> randomBytes() {
  std::array<unsigned char, N> bytes{};
  // RAND_bytes returns 1 on success only. The callers must see a failure, as the array would
  // otherwise pass on its zeros as if they were random.
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) return std::nullopt;
  return bytes;
}

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::optional<std::string> randomCode(std::string_view prefix = "") {
  auto bytes = randomBytes<32>();
  if (!bytes) return std::nullopt;
  return std::string(prefix) + base64Url(bytes->data(), bytes->size());
}

// A version 4 UUID: the upper half of byte 6 is set to 4 and the top two bits of byte 8 to binary
// 10, which leaves 122 random bits.
std::optional<std::string> uuid() {
  auto b = randomBytes<16>();
  if (!b) return std::nullopt;
  (*b)[6] = static_cast<unsigned char>(((*b)[6] & 0x0f) | 0x40);
  (*b)[8] = static_cast<unsigned char>(((*b)[8] & 0x3f) | 0x80);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b->size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(*b)[i] >> 4];
    out += kHex[(*b)[i] & 0x0f];
  }
  return out;
}

// Four consonants and four digits, "BCDF-2345": easy to read out and to type.
std::optional<std::string> userCode() {
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  auto b = randomBytes<8>();
  if (!b) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // A byte of 47 gives the letter at index 7, K, in the first half and the digit 7 in the
    // second. 20 letters and 10 digits make 1.6 billion codes, few enough that create() looks for
    // a clash.
    out += i < 4 ? kLetters[(*b)[i] % kLetters.size()] : static_cast<char>('0' + (*b)[i] % 10);
  }
  return out;
}

// The SHA-256 of the proof in the same 43-digit form in which the client sent its challenge. The
// two are compared as text, so alphabet and missing padding both matter.
std::string challengeOf(std::string_view proof) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(proof.data(), proof.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return "";
  return base64Url(digest.data(), size);
}

json::Value str(std::string_view s) {
  return json::Value::string(std::string(s));
}

json::Value time(Time t) {
  return str(formatTime(t));
}

json::Value account() {
  json::Value v = json::Value::object();
  v.add("appId", str(kAppId)).add("identityId", str(kIdentityId)).add("globalUserId", str(kGlobalUserId));
  return v;
}

// One answer for an unknown transaction and for a wrong proof, so the caller does not learn which
// it was.
Answer unauthorized() {
  return errorAnswer(401, "UNAUTHORIZED", "unknown transaction, or proof not accepted");
}

Answer randomFailed() {
  return errorAnswer(500, "INTERNAL", "the random source failed", true);
}

}  // namespace

// The defaults are kept beside the working settings, so that reset() can go back to them.
Accounts::Accounts(AuthSettings defaults, Clock clock)
    : defaults_(defaults), settings_(defaults), clock_(std::move(clock)) {}

Time Accounts::now() const {
  return std::chrono::floor<std::chrono::milliseconds>(clock_());
}

// Open until consumed or ended; a delivery nobody acknowledged in time ends with the authorization.
bool Accounts::open(const Authorization& a, Time t) const {
  bool live = a.stage == Stage::Pending || a.stage == Stage::Approved || a.stage == Stage::Delivered;
  // The end itself no longer counts: an authorization of 600 seconds is open at 599.999 and closed
  // at 600.
  return live && t < a.expiresAt;
}

// Only the first three stages can expire. A denied, canceled or consumed authorization keeps its
// status however late it is asked for.
std::string_view Accounts::status(const Authorization& a, Time t) const {
  switch (a.stage) {
    case Stage::Pending:
      return t < a.expiresAt ? "pending" : "expired";
    case Stage::Approved:
      return t < a.expiresAt ? "approved" : "expired";
    case Stage::Delivered:
      return t < a.expiresAt ? "delivered" : "expired";
    case Stage::Denied:
      return "denied";
    case Stage::Canceled:
      return "canceled";
    case Stage::Consumed:
      return "consumed";
  }
  return "expired";
}

// The members follow the state: an open authorization shows its user code and timing, a delivered
// one also the session, and an ended one little more than its status. The device code goes out
// only from create() and recover(), since the other callers had to send it themselves.
Answer Accounts::reply(const Authorization& a, Time t, bool withDeviceCode,
                       std::optional<std::string_view> override, bool acknowledged) const {
  std::string_view current = status(a, t);
  json::Value v = json::Value::object();
  v.add("status", str(override.value_or(current)));
  // A slow_down answer carries the timing only, never the delivery.
  bool delivered = current == "delivered" && !override;
  if (delivered) v.add("appId", str(kAppId)).add("platform", str(kPlatform));
  v.add("transactionId", str(a.transactionId));
  if (open(a, t)) {
    if (withDeviceCode) v.add("deviceCode", str(a.deviceCode));
    v.add("userCode", str(a.userCode))
        .add("verificationUri", str(a.verificationUri))
        .add("verificationUriComplete", str(a.verificationUri + "?code=" + a.userCode))
        .add("expiresAt", time(a.expiresAt))
        .add("intervalSeconds", json::Value::number(std::to_string(a.intervalSeconds)))
        .add("nextPollAt", time(a.nextPollAt));
  }
  // The session is repeated on every regular poll while the delivery is open, so a client that
  // lost the answer can ask again.
  if (delivered) {
    json::Value session = json::Value::object();
    session.add("accessToken", str(a.session.accessToken))
        .add("refreshToken", str(a.session.refreshToken))
        .add("expiresAt", time(a.session.expiresAt))
        .add("refreshExpiresAt", time(a.session.refreshExpiresAt));
    v.add("deliveryId", str(a.deliveryId)).add("session", std::move(session)).add("account", account());
  }
  if (acknowledged) v.add("acknowledged", json::Value::boolean(true));
  return jsonAnswer(json::write(v));
}

// Finds the transaction and checks both secrets, with nullptr for any mismatch. The pointer leads
// into authorizations_, so a caller must not add or remove entries while using it.
Accounts::Authorization* Accounts::proven(std::string_view transactionId, Proof proof) {
  auto it = std::ranges::find(authorizations_, transactionId, &Authorization::transactionId);
  if (it == authorizations_.end() || it->deviceCode != proof.deviceCode ||
      it->challenge != challengeOf(proof.claimProof)) {
    return nullptr;
  }
  secrets_.emplace_back(proof.claimProof);
  return &*it;
}

// Makes the token pair but does not put it into sessions_; that is up to the caller. Both tokens
// are drawn before either is noted, so a failure leaves no trace. poll() passes a new family id,
// refresh() the old one, which is how a family outlives its tokens.
std::optional<Accounts::Session> Accounts::newSession(Time t, std::string familyId) {
  auto access = randomCode("at_");
  auto refresh = randomCode("rt_");
  if (!access || !refresh) return std::nullopt;
  secrets_.push_back(*access);
  secrets_.push_back(*refresh);
  return Session{std::move(*access), std::move(*refresh), t + seconds(settings_.accessTtlSeconds),
                 t + seconds(settings_.refreshTtlSeconds), std::move(familyId)};
}

std::vector<Accounts::Session>::iterator Accounts::liveRefresh(std::string_view refreshToken, Time t) {
  auto it = std::ranges::find(sessions_, refreshToken, &Session::refreshToken);
  // An expired session is removed when it is looked up, and the caller sees the same end() as for
  // an unknown token. The erase makes the old iterator invalid, so end() is asked for afresh.
  if (it != sessions_.end() && it->refreshExpiresAt <= t) {
    sessions_.erase(it);
    return sessions_.end();
  }
  return it;
}

Answer Accounts::create(std::string_view clientTransactionId, std::string_view claimChallenge,
                        std::string_view verificationUri) {
  Time t = now();
  auto known = std::ranges::find(authorizations_, clientTransactionId, &Authorization::clientTransactionId);
  if (known != authorizations_.end()) {
    if (known->challenge != claimChallenge) {
      return errorAnswer(409, "CONFLICT", "this client transaction was opened with another challenge");
    }
    // Repeating a create is harmless: the same id and challenge get the first authorization back
    // in whatever state it is, even expired, and no second one is opened.
    return reply(*known, t, true);
  }
  auto transactionId = uuid();
  auto deviceCode = randomCode();
  std::optional<std::string> code;
  // A user code names one authorization; a clash with an earlier one just draws again.
  for (int tries = 0; tries < 16 && !code; ++tries) {
    code = userCode();
    if (!code) break;
    if (std::ranges::find(authorizations_, *code, &Authorization::userCode) != authorizations_.end())
      code.reset();
  }
  if (!transactionId || !deviceCode || !code) return randomFailed();
  Authorization a;
  a.serial = ++serial_;
  a.clientTransactionId = std::string(clientTransactionId);
  a.challenge = std::string(claimChallenge);
  a.transactionId = std::move(*transactionId);
  secrets_.push_back(*deviceCode);
  a.deviceCode = std::move(*deviceCode);
  a.userCode = std::move(*code);
  a.verificationUri = std::string(verificationUri);
  a.expiresAt = t + seconds(settings_.lifetimeSeconds);
  // The first poll may come at once. The interval is copied, so a slow_down lengthens it for this
  // authorization only.
  a.nextPollAt = t;
  a.intervalSeconds = settings_.intervalSeconds;
  a.stage = settings_.autoApprove ? Stage::Approved : Stage::Pending;
  authorizations_.push_back(std::move(a));
  return reply(authorizations_.back(), t, true);
}

// For a client that never saw the answer to its create: it knows neither transaction id nor device
// code, only its own id and the proof, and gets both back here.
Answer Accounts::recover(std::string_view clientTransactionId, std::string_view claimProof) {
  Time t = now();
  auto it = std::ranges::find(authorizations_, clientTransactionId, &Authorization::clientTransactionId);
  if (it == authorizations_.end() || it->challenge != challengeOf(claimProof)) return unauthorized();
  return reply(*it, t, true);
}

Answer Accounts::poll(std::string_view transactionId, Proof proof) {
  Time t = now();
  Authorization* a = proven(transactionId, proof);
  if (a == nullptr) return unauthorized();
  if (!open(*a, t)) return reply(*a, t, false);
  // The wait counts from the last poll, and an early poll starts it anew. At an interval of 5,
  // polls at 0 s and 3 s raise it to 10 and move the next to 13 s; one at 12 s is early again, as
  // only 9 s have passed. The growth stops at the maximum.
  bool early = a->lastPoll && t - *a->lastPoll < seconds(a->intervalSeconds);
  a->lastPoll = t;
  if (early) {
    a->intervalSeconds = std::min(a->intervalSeconds + 5, kMaxIntervalSeconds);
    a->nextPollAt = t + seconds(a->intervalSeconds);
    return reply(*a, t, false, "slow_down");
  }
  a->nextPollAt = t + seconds(a->intervalSeconds);
  if (a->stage == Stage::Approved) {
    auto deliveryId = uuid();
    auto family = uuid();
    auto session = family ? newSession(t, *family) : std::nullopt;
    // The stage changes only after all random values are there. After a failure the authorization
    // is still approved, and a later poll tries the delivery again.
    if (!deliveryId || !session) return randomFailed();
    a->deliveryId = std::move(*deliveryId);
    a->session = std::move(*session);
    a->stage = Stage::Delivered;
  }
  return reply(*a, t, false);
}

Answer Accounts::acknowledge(std::string_view transactionId, Proof proof, std::string_view deliveryId) {
  Time t = now();
  Authorization* a = proven(transactionId, proof);
  if (a == nullptr) return unauthorized();
  bool delivered = a->stage == Stage::Delivered || a->stage == Stage::Consumed;
  // Checked for a consumed delivery too, so a repeated acknowledgement succeeds only with the same
  // delivery id.
  if (delivered && a->deliveryId != deliveryId) {
    return errorAnswer(409, "CONFLICT", "no such delivery for this authorization");
  }
  // A delivery stays claimable after the authorization's lifetime: the client may have stored the
  // session just before it ended.
  if (a->stage == Stage::Delivered) {
    a->stage = Stage::Consumed;
    // From here on the tokens work. A repeat finds the stage consumed and skips this, so the
    // session is not added twice, nor brought back after a revoke.
    sessions_.push_back(a->session);
  }
  if (a->stage == Stage::Consumed) return reply(*a, t, false, std::nullopt, true);
  if (!open(*a, t)) return reply(*a, t, false);
  return errorAnswer(409, "CONFLICT", "nothing has been delivered yet");
}

Answer Accounts::cancel(std::string_view transactionId, Proof proof) {
  Time t = now();
  Authorization* a = proven(transactionId, proof);
  if (a == nullptr) return unauthorized();
  // An ended authorization keeps its stage, and the answer tells how it ended. Canceling an
  // unacknowledged delivery means that its session never joins sessions_; a consumed one keeps its
  // session.
  if (open(*a, t)) a->stage = Stage::Canceled;
  return reply(*a, t, false);
}

Answer Accounts::refresh(std::string_view refreshToken) {
  Time t = now();
  auto it = liveRefresh(refreshToken, t);
  if (it == sessions_.end()) return unauthorized();
  // newSession() leaves sessions_ alone, so the iterator stays good until the new pair takes the
  // old one's place. The old tokens stop working with that step; if the random source fails they
  // remain in force.
  auto next = newSession(t, it->familyId);
  if (!next) return randomFailed();
  *it = std::move(*next);
  json::Value session = json::Value::object();
  session.add("accessToken", str(it->accessToken))
      .add("refreshToken", str(it->refreshToken))
      .add("expiresAt", time(it->expiresAt))
      .add("refreshExpiresAt", time(it->refreshExpiresAt));
  json::Value v = json::Value::object();
  v.add("session", std::move(session)).add("account", account());
  return jsonAnswer(json::write(v));
}

Answer Accounts::revoke(std::string_view refreshToken) {
  auto it = liveRefresh(refreshToken, now());
  if (it == sessions_.end()) return unauthorized();
  // The access token lives in the same entry and ends together with the refresh token.
  sessions_.erase(it);
  return jsonAnswer(R"({"revoked":true})");
}

Answer Accounts::me(std::string_view accessToken) const {
  Time t = now();
  auto it = std::ranges::find(sessions_, accessToken, &Session::accessToken);
  // An expired access token does not remove the session, since its refresh token may still be good
  // for a new pair.
  if (it == sessions_.end() || it->expiresAt <= t) {
    return errorAnswer(401, "AUTH_EXPIRED", "the access token is not valid");
  }
  json::Value v = json::Value::object();
  v.add("appId", str(kAppId))
      .add("expiresAt", time(it->expiresAt))
      .add("globalUserId", str(kGlobalUserId))
      .add("identityId", str(kIdentityId))
      .add("platform", str(kPlatform))
      .add("sessionFamilyId", str(it->familyId));
  return dataAnswer(json::write(v));
}

std::optional<std::string> Accounts::userOf(std::string_view accessToken) const {
  auto it = std::ranges::find(sessions_, accessToken, &Session::accessToken);
  if (it == sessions_.end() || it->expiresAt <= now()) return std::nullopt;
  return std::string(kGlobalUserId);
}

// Asks whether a token was handed out, not whether it still works: expiry is ignored, and a
// delivered session counts before it is acknowledged. The copy in the authorization keeps the
// first pair known even after a refresh has replaced it in sessions_.
bool Accounts::isUserToken(std::string_view token) const {
  auto handedOut = [token](const Session& s) { return s.accessToken == token || s.refreshToken == token; };
  return std::ranges::any_of(sessions_, handedOut) ||
         std::ranges::any_of(authorizations_, [&](const Authorization& a) {
           return (a.stage == Stage::Delivered || a.stage == Stage::Consumed) && handedOut(a.session);
         });
}

bool Accounts::decide(std::optional<std::string_view> code, bool approve) {
  Time t = now();
  Authorization* chosen = nullptr;
  for (auto& a : authorizations_) {
    if (a.stage != Stage::Pending || t >= a.expiresAt) continue;
    // A given code must match; without one the highest serial wins. With 1 and 3 pending and 2
    // denied, that is 3.
    if (code ? a.userCode == *code : (chosen == nullptr || a.serial > chosen->serial)) chosen = &a;
  }
  if (chosen == nullptr) return false;
  chosen->stage = approve ? Stage::Approved : Stage::Denied;
  return true;
}

// The serial counter is not set back, so serials go on rising across a reset.
void Accounts::reset() {
  settings_ = defaults_;
  authorizations_.clear();
  secrets_.clear();
  sessions_.clear();
}

}  // namespace kelto::sandbox
